/*
 * Sends one JSON request to the hub, with the site id in a header and the site's identity
 * attached, and returns the status with the parsed answer. An identity that cannot be loaded or a
 * failed request comes back as an error.
 */
#include "src/node/hub_post.hpp"

#include "tarvek-link/src/pfx/identity.hpp"
#include "tarvek-station/src/station/web/request.hpp"

namespace tarvek::node {

Result<HubReply> post_json(const station::NodeConfig& config, const std::string& path, const json::Json& body) {
  const std::string headers = "Content-Type: application/json\r\nx-tarvek-site-id: " + config.site + "\r\n";
  const std::string url = "https://" + config.host + path;
  const std::string text = json::to_compact(body);
  // Loaded before the request, so without an identity nothing is sent.
  TRY(auto identity, link::load_site_identity(config.identity));
  TRY(auto response, station::web::http_request(url, "POST", headers, station::web::Bytes(text.begin(), text.end()),
                                                std::move(identity), HUB_ANSWER_LIMIT, {}));
  HubReply out;
  out.status = response.status;
  // A body that does not parse is no error here: the status still reaches the caller.
  auto parsed = json::parse_generic(std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()));
  if (parsed) out.answer = std::move(*parsed);
  return out;
}

}  // namespace tarvek::node
