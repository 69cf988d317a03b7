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
#include "platform/file_handle.hpp"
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

// ---- The steps, for the tests ----

struct UrlParts {
  std::string host;
  std::uint16_t port = 443;
  std::string path;
};
Result<UrlParts> parse_https_url(const std::string& url);
Result<HeaderList> parse_header_text(const std::string& text);
Result<void> check_method(const std::string& method);
// A text as a quoted literal: "a\"b\r\n" with \t \r \n \0 \\ \" and \u{..} for other controls.
std::string quoted(std::string_view text);

// Checks and cuts a request (everything before a connection is made).
Result<PreparedRequest> prepare_request(const std::string& url, const std::string& method,
                                        const std::string& header_text,
                                        std::shared_ptr<const Bytes> body,
                                        std::optional<link::SiteIdentity> identity);

struct CollectState {
  std::optional<std::uint16_t> status;
  Bytes body;
  std::uint64_t limit = 0;
  ProgressCallback progress;
};
Result<void> collect_answer_chunk(CollectState& st, AnswerPart& part);
Result<HttpsResponse> finish_collect(CollectState& st);

struct DownloadState {
  std::optional<std::uint64_t> expected;
  std::uint64_t limit = 0;
  std::filesystem::path target;
  platform::FileHandle file;
  std::uint64_t written = 0;
};
Result<void> write_download_chunk(DownloadState& st, AnswerPart& part);
// What the download returns after the exchange ended with `exchange`.
Result<void> finish_download(DownloadState& st, Result<void> exchange);

}  // namespace tarvek::station::web
