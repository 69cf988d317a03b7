// The one loop that owns a role's hub link: it connects, subscribes to the site's command topic,
// hands each command to the role, publishes what the role queued, and after a failure waits and
// connects again, for as long as the process lives.
//
// The decisions (how long to wait, what an inbound or outbound message means, what happens to a
// message that arrives while the loop waits) are plain functions over their inputs; the
// coroutine around them only connects, waits and publishes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/agent/outbound.hpp"
#include "tarvek-link/src/client/link_client.hpp"
#include "tarvek-link/src/pfx/tls_config.hpp"
#include "tarvek-link/src/wire/records.hpp"

namespace tarvek::agent {

struct AgentLoopTiming {
  // The wait after the first failed attempt, and after a link that was up went down.
  std::chrono::milliseconds first_backoff{1'000};
  // Each further failure doubles the wait up to this.
  std::chrono::milliseconds max_backoff{30'000};
  // Handed to every connection attempt.
  link::LinkTiming link;
};

// What the role does with the loop's news. Both are called on the loop's thread.
struct AgentHooks {
  // Up with the router host, or down with the error chain that ended the link.
  std::function<void(bool up, const std::optional<std::string>& text)> link_change;
  // A command that arrived on the site's command topic.
  std::function<void(link::Command command)> command;
};

// Where the loop's diagnostic lines go (each ends with a line end): standard error, unless a
// test listens.
using DiagnosticSink = std::function<void(std::string_view line)>;
void write_to_stderr(std::string_view line);

// The wait between attempts: first_backoff at the start, doubled after each wait up to
// max_backoff, and back to first_backoff once a link has been up.
class Backoff {
 public:
  explicit Backoff(const AgentLoopTiming& timing) : first_(timing.first_backoff), max_(timing.max_backoff), next_(first_) {}
  // At the end of an attempt or a link: the wait before the next attempt.
  std::chrono::milliseconds after_attempt(bool link_was_up);

 private:
  std::chrono::milliseconds first_, max_, next_;
};

// What the back-off wait does after one look at the Outbound queue.
enum class QueueLook { Message, Closed, Empty };
enum class WaitStep {
  Drop,          // take the message and throw it away; the deadline stays
  Finish,        // the wait is over
  SleepOut,      // nothing can arrive any more: sleep until the deadline
  WaitForEither  // wait for the deadline or the next message
};
WaitStep backoff_step(QueueLook look, bool deadline_passed);

// The size of the PUBLISH packet (fixed header included) that carries `payload_size` bytes on
// `topic` at QoS 0 without properties, as the link writes it.
std::size_t publish_packet_size(std::string_view topic, std::size_t payload_size);

// A client id that can stand as the last level of a reply topic: not empty, and no "/", "+",
// "#" or NUL, which would publish elsewhere or make the router end the link.
bool is_topic_safe_client(std::string_view client);

// What to do with one Outbound message while the link is up.
struct Publication {
  link::Topic topic;
  std::vector<std::uint8_t> payload;
};
struct Dropped {
  std::string line;  // the diagnostic, "link: ..." with its line end
};
std::variant<Publication, Dropped> prepare_outbound(const Outbound& message, const std::string& site_id);

// What one inbound message means.
struct Ignored {};
std::variant<link::Command, Dropped, Ignored> read_inbound(const link::InboundMessage& message);

// Never returns. Runs on the caller's single-threaded executor; `outbound` must not outlive it.
boost::asio::awaitable<void> agent_loop(link::LinkOptions options, link::TlsClientConfigPtr tls, std::string site_id,
                                        OutboundReceiver outbound, AgentHooks hooks, AgentLoopTiming timing = {},
                                        DiagnosticSink diagnostics = write_to_stderr);

}  // namespace tarvek::agent
