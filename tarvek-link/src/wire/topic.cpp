/*
 * Turns a topic into its slash-separated text and back. Parsing splits the text first, then lets
 * the number of segments and the fourth segment decide the kind, and builds the result through the
 * same factories other code uses.
 */
#include "tarvek-link/src/wire/topic.hpp"

#include <vector>

#include "tarvek-link/src/wire/ids.hpp"

namespace tarvek::link {

std::string Topic::render() const {
  std::string s = "tarvek/v3/" + site_id;
  switch (kind) {
    case TopicKind::Command: return s + "/command";
    case TopicKind::Reply: return s + "/reply/" + client_id;
    case TopicKind::State: return s + "/state";
    case TopicKind::Event: return s + "/event";
    case TopicKind::Presence: return s + "/presence";
  }
  return s;
}

Result<Topic> Topic::parse(std::string_view text) {
  const auto refuse = [&] { return fail("unknown topic " + std::string(text)); };
  // Every "/" splits, so empty segments count.
  std::vector<std::string_view> seg;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = text.find('/', from);
    // The rest after the last slash is a segment even when empty, so ".../command/" has five
    // segments and is refused below.
    if (slash == std::string_view::npos) {
      seg.push_back(text.substr(from));
      break;
    }
    seg.push_back(text.substr(from, slash - from));
    from = slash + 1;
  }
  // Four segments fit the kinds without a client, five only a reply, whose last segment is the
  // client id.
  if (seg.size() < 4 || seg.size() > 5) return refuse();
  if (seg[0] != "tarvek" || seg[1] != "v3" || !is_valid_site_id(seg[2])) return refuse();
  std::string site(seg[2]);
  if (seg.size() == 4) {
    if (seg[3] == "command") return Topic::command(std::move(site));
    if (seg[3] == "state") return Topic::state(std::move(site));
    if (seg[3] == "event") return Topic::event(std::move(site));
    if (seg[3] == "presence") return Topic::presence(std::move(site));
    return refuse();
  }
  // The client id must be a UUID in canonical form.
  if (seg[3] != "reply" || !is_canonical_uuid(seg[4])) return refuse();
  return Topic::reply(std::move(site), std::string(seg[4]));
}

}  // namespace tarvek::link
