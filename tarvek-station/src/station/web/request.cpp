/*
 * Runs an HTTPS request for a caller that blocks until the answer has ended. URL, method and
 * header text are checked and turned into a prepared request, which a task on the HTTPS runtime
 * carries out while the calling thread takes answer parts from a queue and passes them to a sink.
 * Two sinks are built on this, one collecting the body in memory under a size limit and one
 * writing it to a file. Each keeps its progress in a state struct that a finishing step turns into
 * the final result.
 */
#include "tarvek-station/src/station/web/request.hpp"
#include "tarvek-station/src/station/web/request_internal.hpp"

#include <charconv>

#include "async/spawn.hpp"
#include "tarvek-link/src/pfx/tls_config.hpp"
#include "tarvek-station/src/station/web/runtime.hpp"

namespace tarvek::station::web {

namespace {

bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// One UTF-8 sequence at s[i]: its code point and length, or the byte alone when malformed.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  // The lead byte gives the length; a stray continuation byte (0x80 to 0xBF) gives 0 and counts as
  // malformed.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  // The marker lies outside Unicode, so it matches no space or escape test, and the length of 1
  // keeps callers moving forward.
  if (n == 0 || i + n > s.size()) return {0xFFFFFFFF, 1};
  // The mask keeps the payload bits of the lead byte. For C2 A0, n is 2 and the mask 0x1F, leaving
  // 2; the loop then yields (2 << 6) | 0x20 = 0xA0, the no-break space.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
    cp = (cp << 6) | (d & 0x3F);
  }
  return {cp, n};
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    auto [cp, n] = decode_utf8(s, 0);
    if (!unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  // Trailing: step back to the start of the last sequence.
  while (!s.empty()) {
    // Continuation bytes are skipped backwards, up to four bytes in total. In "x" C2 A0 the start
    // moves from index 2 to 1, and the two bytes decode to one no-break space and are removed
    // together.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    auto [cp, n] = decode_utf8(s, start);
    // A sequence that does not end exactly at the end of the text is malformed, so trimming stops
    // there.
    if (start + n != s.size() || !unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

// Accepts an optional plus sign and leading zeros, so "+0443" gives 443; zero is accepted too.
Result<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return fail("invalid digit found in string");
  }
  std::uint32_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps n small enough that the next multiplication cannot overflow
    // 32 bits: "65536" passes 6553 and fails on the last digit.
    if (n > 65535) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(n);
}

}  // namespace

std::string quoted(std::string_view text) {
  auto unicode_escape = [](char32_t cp) {
    char digits[8];
    auto end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(cp), 16).ptr;
    return "\\u{" + std::string(digits, end) + "}";
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = decode_utf8(text, i);
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) out += unicode_escape(cp);
        else out.append(text.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

Result<UrlParts> parse_https_url(const std::string& url) {
  static const std::string prefix = "https://";
  if (url.compare(0, prefix.size(), prefix) != 0) return fail("only https:// URLs");
  std::string rest = url.substr(prefix.size());
  UrlParts out;
  std::string authority;
  auto slash = rest.find('/');
  if (slash == std::string::npos) {
    authority = rest;
    out.path = "/";
  } else {
    authority = rest.substr(0, slash);
    out.path = "/" + rest.substr(slash + 1);
  }
  // Only the part before the first slash is searched, so a colon in the path is never taken for a
  // port separator.
  auto colon = authority.rfind(':');
  if (colon != std::string::npos) {
    TRY(out.port, parse_port(std::string_view(authority).substr(colon + 1)));
    out.host = authority.substr(0, colon);
  } else {
    out.host = authority;
  }
  if (out.host.empty() || out.host.find('@') != std::string::npos) return fail("invalid URL host");
  return out;
}

Result<HeaderList> parse_header_text(const std::string& text) {
  HeaderList out;
  std::size_t pos = 0;
  // The bound includes text.size() so that empty text or a final CRLF yields one empty piece,
  // which is skipped; after the last piece pos is past the end and the loop stops.
  while (pos <= text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view piece = std::string_view(text).substr(pos, end - pos);
    pos = end + 2;
    if (piece.empty()) continue;
    // The first colon splits the line, so "host: a:1" keeps "a:1" as its value.
    auto colon = piece.find(':');
    if (colon == std::string_view::npos) return fail("bad header line " + quoted(piece));
    std::string_view name = trim_unicode(piece.substr(0, colon));
    std::string_view value = trim_unicode(piece.substr(colon + 1));
    if (name.empty()) return fail("invalid HTTP header name");
    std::string lower;
    for (char c : name) {
      if (!is_tchar(static_cast<unsigned char>(c))) return fail("invalid HTTP header name");
      // HTTP/2 requires lower-case field names, and HTTP/1.1 ignores their case, so one form
      // serves both.
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    for (char c : value) {
      unsigned char b = static_cast<unsigned char>(c);
      // Only CRLF splits lines, so a lone CR or LF can still be inside a value; it is refused
      // here. Tabs and bytes from 0x80 up pass.
      if ((b < 32 && b != '\t') || b == 0x7F) return fail("failed to parse header value");
    }
    out.emplace_back(std::move(lower), std::string(value));
  }
  return out;
}

Result<void> check_method(const std::string& method) {
  if (method.empty()) return fail("invalid HTTP method");
  for (char c : method)
    if (!is_tchar(static_cast<unsigned char>(c))) return fail("invalid HTTP method");
  return {};
}

Result<PreparedRequest> prepare_request(const std::string& url, const std::string& method,
                                        const std::string& header_text,
                                        std::shared_ptr<const Bytes> body,
                                        std::optional<link::SiteIdentity> identity) {
  TRY(UrlParts parts, parse_https_url(url));
  TRY(HeaderList headers, parse_header_text(header_text));
  PreparedRequest req;
  req.key.host = parts.host;
  req.key.port = parts.port;
  // The leaf certificate is part of the key, so connections opened under different identities are
  // not mixed. It must be read before identity is moved into web_tls_config() below.
  if (identity && !identity->chain.empty()) req.key.client_certificate = identity->chain.front();
  TRY_VOID(check_method(method));
  TRY(link::TlsClientConfigPtr config, link::web_tls_config(std::move(identity)));
  req.method = method;
  req.path = std::move(parts.path);
  req.headers = std::move(headers);
  // A null body becomes an empty one, so req.body always points to something.
  req.body = body ? std::move(body) : std::make_shared<const Bytes>();
  req.tls = std::make_shared<const WebTls>(WebTls{std::move(config), {"h2", "http/1.1"}});
  return req;
}

Result<void> https_exchange(const std::string& url, const std::string& method,
                            const std::string& header_text, std::shared_ptr<const Bytes> body,
                            std::optional<link::SiteIdentity> identity, const AnswerSink& sink) {
  TRY(PreparedRequest req, prepare_request(url, method, header_text, std::move(body), std::move(identity)));
  HttpsRuntime& rt = https_runtime();
  // Its one worker thread would wait here for itself.
  if (rt.running_in_this_thread()) return fail("HTTPS request made from the HTTPS runtime");
  auto queue = make_answer_queue();
  // The task owns the request and the sending end of the queue; this thread keeps only the
  // receiver.
  async::spawn(rt.executor(), request_task(std::move(req), std::move(queue.sender)), "https", "request task");
  std::unique_ptr<AnswerReceiver> receiver = std::move(queue.receiver);
  // An empty result from receive() ends the exchange normally. An error part or a failing sink
  // returns early, which destroys the receiver while the task may still be running.
  while (auto part = receiver->receive()) {
    if (auto* e = std::get_if<AnswerError>(&*part)) return fail(std::move(e->error));
    TRY_VOID(sink(*part));
  }
  return {};
}

Result<void> collect_answer_chunk(CollectState& st, AnswerPart& part) {
  if (auto* h = std::get_if<AnswerHead>(&part)) {
    st.status = h->status;
  } else if (auto* d = std::get_if<AnswerData>(&part)) {
    st.body.insert(st.body.end(), d->bytes.begin(), d->bytes.end());
    // The check follows the append, so the body may exceed the limit by part of one chunk before
    // the request fails. With a limit of 10, chunks of 8 and 2 pass, while 8 and 3 fail at 11.
    if (st.body.size() > st.limit) return fail("answer larger than " + std::to_string(st.limit) + " bytes");
    if (st.progress) st.progress(st.body.size());
  }
  return {};
}

// Moves the body out of the state, so it can be called only once per collection.
Result<HttpsResponse> finish_collect(CollectState& st) {
  if (!st.status) return fail("no answer");
  return HttpsResponse{*st.status, std::move(st.body)};
}

Result<HttpsResponse> http_request(const std::string& url, const std::string& method,
                                   const std::string& header_text, const Bytes& body,
                                   std::optional<link::SiteIdentity> identity, std::uint64_t limit,
                                   const ProgressCallback& progress) {
  // The task runs on another thread and may outlast an early return, so it shares a copy instead
  // of the caller's buffer.
  auto shared = std::make_shared<const Bytes>(body);
  CollectState st;
  st.limit = limit;
  st.progress = progress;
  TRY_VOID(https_exchange(url, method, header_text, std::move(shared), std::move(identity),
                          [&st](AnswerPart& p) { return collect_answer_chunk(st, p); }));
  return finish_collect(st);
}

Result<Bytes> http_get(const std::string& url, std::uint64_t limit, const ProgressCallback& progress) {
  TRY(HttpsResponse r, http_request(url, "GET", "", {}, std::nullopt, limit, progress));
  // The status is judged after the whole body has arrived, so an oversized error page fails on the
  // limit first.
  if (r.status != 200) return fail("download answered HTTP " + std::to_string(r.status));
  return std::move(r.body);
}

// The head must come before any data, since it opens the file. Its status and length are checked
// first, so a refused answer leaves an existing target untouched.
Result<void> write_download_chunk(DownloadState& st, AnswerPart& part) {
  if (auto* h = std::get_if<AnswerHead>(&part)) {
    if (h->status != 200) return fail("download answered HTTP " + std::to_string(h->status));
    if (!h->content_length) return fail("download without Content-Length");
    st.expected = h->content_length;
    if (*st.expected > st.limit) return fail("download larger than " + std::to_string(st.limit) + " bytes");
    st.file.close();
    TRY(st.file, platform::FileHandle::create_truncate(st.target, 0666));
    return {};
  }
  if (auto* d = std::get_if<AnswerData>(&part)) {
    if (!st.file.is_open()) return fail("no answer");
    TRY_VOID(st.file.write_all(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size()));
    st.written += d->bytes.size();
  }
  return {};
}

Result<void> finish_download(DownloadState& st, Result<void> exchange) {
  // The exchange error takes precedence over the byte count, which would only report its
  // consequence.
  if (!exchange) {
    st.file.close();
    return exchange;
  }
  if (!st.file.is_open()) return fail("no answer");
  // Any difference fails, shorter or longer: 600 bytes written of 1000 announced is an error,
  // while an announced length of 0 with no data succeeds with an empty file.
  if (st.written != st.expected.value_or(0)) {
    st.file.close();
    return fail("download ended after " + std::to_string(st.written) + " of " +
                std::to_string(st.expected.value_or(0)) + " bytes");
  }
  // Sync and the checked close come last so that a late write error fails the download instead of
  // being lost.
  if (auto synced = st.file.sync(); !synced) {
    st.file.close();
    return synced;
  }
  return st.file.close_checked();
}

Result<void> download_to_file(const std::string& url, const std::filesystem::path& target,
                              std::uint64_t limit) {
  DownloadState st;
  st.limit = limit;
  st.target = target;
  auto r = https_exchange(url, "GET", "", std::make_shared<const Bytes>(), std::nullopt,
                          [&st](AnswerPart& p) { return write_download_chunk(st, p); });
  // The result is passed on even when it is a failure, so that finish_download() can close the
  // file.
  return finish_download(st, std::move(r));
}

}  // namespace tarvek::station::web
