// The blocking face of the HTTPS client: a caller's thread hands over a request and waits
// while it runs on the HTTPS runtime, receiving the answer piece by piece.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "tarvek-link/src/pfx/identity.hpp"
#include "tarvek-station/src/station/web/answer_queue.hpp"
#include "tarvek-station/src/station/web/execution.hpp"

namespace tarvek::station::web {

struct HttpsResponse {
  std::uint16_t status = 0;
  Bytes body;
};

// Receives one answer part at a time; an error ends the exchange with it.
using AnswerSink = std::function<Result<void>(AnswerPart& part)>;
// The count of answer body bytes received so far.
using ProgressCallback = std::function<void(std::uint64_t)>;

// Blocks until the answer has been handed to the sink, the sink refused a part, or the
// request failed. Must not be called from a task of the HTTPS runtime.
Result<void> https_exchange(const std::string& url, const std::string& method,
                            const std::string& header_text, std::shared_ptr<const Bytes> body,
                            std::optional<link::SiteIdentity> identity, const AnswerSink& sink);

// The whole answer in memory; a body over `limit` bytes fails.
Result<HttpsResponse> http_request(const std::string& url, const std::string& method,
                                   const std::string& header_text, const Bytes& body,
                                   std::optional<link::SiteIdentity> identity, std::uint64_t limit,
                                   const ProgressCallback& progress);

// A plain GET that requires status 200.
Result<Bytes> http_get(const std::string& url, std::uint64_t limit, const ProgressCallback& progress);

// A GET streamed into a file created (or emptied) at `target`; requires status 200 and a
// Content-Length within `limit`, and flushes the file to the disk at the end.
Result<void> download_to_file(const std::string& url, const std::filesystem::path& target,
                              std::uint64_t limit);

}  // namespace tarvek::station::web
