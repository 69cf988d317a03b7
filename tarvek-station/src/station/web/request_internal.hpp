// The steps of a request from the caller's side: checking and cutting it, and the sinks that
// collect an answer in memory or stream it into a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/file_handle.hpp"
#include "tarvek-station/src/station/web/request.hpp"

namespace tarvek::station::web {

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
