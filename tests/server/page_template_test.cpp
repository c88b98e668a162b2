// The index page template language and its rendering with the server settings.
#include "server/page_template.hpp"

#include <gtest/gtest.h>

#include "config/server.hpp"
#include "server/index.hpp"
#include "test_server.hpp"

namespace lumora::server {
namespace {

// Plain fields print as they are: a bool becomes "true" and "x<y" stays unescaped. Range visits
// map keys in sorted order (alpha before zeta). A ranged value is JS-escaped, so quote, backslash,
// newline, < and > cannot end the string or the script.
TEST(PageTemplate, FieldsRangeInKeyOrderAndEscapedValues) {
  auto t = PageTemplate::Parse("index.html",
                               "a={{.A}} b={{ .B }}|{{range $k, $v := .P}}[{{$k}}=\"{{$v}}\"]{{end}}|");
  ASSERT_TRUE(t) << t.error().Message();
  TemplateData d;
  d.fields = {{"A", true}, {"B", std::string("x<y")}};
  d.maps["P"] = {{"zeta", "1"}, {"alpha", "q\"\\\n</script>"}};
  auto out = t->Execute(d);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "a=true b=x<y|[alpha=\"q\\\"\\\\\\u000A\\u003C/script\\u003E\"][zeta=\"1\"]|");
}

TEST(PageTemplate, ParseErrorsNameTheTemplate) {
  const char* bad[] = {"{{.A", "{{range $k, $v := .P}}x", "{{end}}", "{{if .A}}", "{{.A.B}}"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto t = PageTemplate::Parse("index.html", text);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Message().starts_with("template: index.html:1: ")) << t.error().Message();
  }
}

TEST(JSStringEscape, NothingCanEndTheStringOrTheScript) {
  EXPECT_EQ(JSStringEscape("a'b&c\r\u2028\u2029\x01ü"), "a\\u0027b\\u0026c\\u000D\\u2028\\u2029\\u0001ü");
}

// Defaults: base URL "/" (so "/dist/"), mutations allowed, empty root redirect and telemetry on.
// Global params come out in key order, so {b, a} renders as <a><b>.
TEST(RenderIndex, DefaultsAndBaseURL) {
  testing::TestBox box(std::map<std::string, std::string>{{"index-lumora.html",
                         "<base href=\"{{.JsBaseURL}}dist/\">{{.JsAllowClusterMutations}}|{{.JsRootRedirect}}|"
                         "{{.JsDisableUITelemetry}}{{range $key, $value := .GlobalParams}}<{{$key}}>{{end}}"}});
  auto conf = config::NewServerConfig();
  auto page = RenderIndex(conf, {}, box.Box());
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, "<base href=\"/dist/\">true||false");
  conf.BaseURL = "/lumora/";
  conf.DisableUITelemetry = true;
  page = RenderIndex(conf, {{"b", "2"}, {"a", "1"}}, box.Box());
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, "<base href=\"/lumora/dist/\">true||true<a><b>");
}

}  // namespace
}  // namespace lumora::server
