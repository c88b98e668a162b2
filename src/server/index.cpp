// Rendering and serving the index page.
#include "server/index.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "config/server.hpp"
#include "server/fatal.hpp"
#include "server/http/message.hpp"
#include "server/mime.hpp"
#include "server/page_template.hpp"
#include "server/static.hpp"

namespace lumora::server {

Result<std::string> RenderIndex(const config::ServerConfig& conf, const std::map<std::string, std::string>& globalParams,
                                const StaticBox& box) {
  // The template text is read from the packed box and parsed under the name index.html; a parse
  // failure is returned before any data is built.
  auto tmpl = PageTemplate::Parse("index.html", box.ReadText("index-lumora.html"));
  if (!tmpl) return tmpl.error();
  TemplateData data;
  data.fields = {
      {"JsAllowClusterMutations", conf.AllowClusterMutations},
      {"JsRootRedirect", conf.RootRedirect},
      {"JsDisableUpgradeNotifications", conf.DisableUpgradeNotifications},
      {"JsDisableUITelemetry", conf.DisableUITelemetry},
      {"JsDisableAddNewClusterUI", conf.DisableAddNewClusterUI},
      {"JsManagedService", conf.ManagedService},
      {"JsBaseURL", conf.BaseURL},
  };
  // Page parameters reach the template as a map named GlobalParams, next to the fields above.
  data.maps["GlobalParams"] = globalParams;
  auto page = tmpl->Execute(data);
  if (!page) return page.error().Wrap("Failed to render index.html");
  return std::move(*page);
}

Handler IndexHandler(const config::ServerConfig& conf, const std::map<std::string, std::string>& globalParams,
                     const StaticBox& box) {
  // Rendering happens once, when the handler is built, not per request; a failure ends the process
  // through Fatal.
  auto page = RenderIndex(conf, globalParams, box);
  if (!page) Fatal(page.error());
  auto rendered = std::make_shared<const std::string>(std::move(*page));
  // The content type is detected once from the rendered bytes; an empty page gets no Content-Type
  // header at all.
  auto contentType = std::make_shared<const std::string>(rendered->empty() ? "" : DetectContentType(*rendered));
  // Both shared pointers are captured, so every copy of the handler shares one page and one type
  // string.
  return [rendered, contentType](Request&) -> boost::asio::awaitable<Response> {
    Response res;
    if (!contentType->empty()) res.Headers.Set("Content-Type", *contentType);
    res.Body = *rendered;  // a copy: a page made per request must not outlive its handler
    co_return res;
  };
}

}  // namespace lumora::server
