/*
 * Checks the path functions against literal inputs and expected results. CleanPath and ParseTarget
 * run through tables whose failure messages name the input, while RedirectLocation and HtmlEscape
 * are checked by single calls in one test.
 */
#include "service/urlpath.h"

#include <gtest/gtest.h>

namespace txg::service {
namespace {

TEST(UrlPathTest, CleanPath) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/v1/txdepot/transid", "/v1/txdepot/transid"},
      {"/v1/txdepot/transid/", "/v1/txdepot/transid/"},  // trailing slash kept
      {"//v1//txdepot///transid", "/v1/txdepot/transid"},
      {"/v1/./txdepot/transid", "/v1/txdepot/transid"},
      {"/v1/x/../txdepot/transid", "/v1/txdepot/transid"},
      {"/../v1", "/v1"},  // ".." stops at the root
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/.", "/"},
      {"/", "/"},
      {"//", "/"},
      {"", "/"},
      {"*", "/*"},
      {"/a/...", "/a/..."},  // not a dot segment
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(UrlPathTest, ParseTarget) {
  const struct {
    const char* target;
    // False means the target must be rejected; path and query are then fillers that are not
    // compared.
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/v1/txdepot/blockid", true, "/v1/txdepot/blockid", ""},
      {"/v1/txdepot/blockid?a=1&b=%20", true, "/v1/txdepot/blockid",
       "a=1&b=%20"},  // query stays raw
      {"/v1/a%2Fb%41+c", true, "/v1/a/bA+c", ""},
      {"/a?b?c", true, "/a", "b?c"},
      {"/a?", true, "/a", ""},
      {"http://host:80/v1/x?q", true, "/v1/x", "q"},
      {"http://host", true, "", ""},
      {"*", true, "*", ""},
      {"/bad%zz", false, "", ""},
      {"/bad%4", false, "", ""},
      {"/bad%", false, "", ""},
      {"relative", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.target);
    // ASSERT rather than EXPECT: a mismatch ends the test here, before an empty optional could be
    // dereferenced below.
    ASSERT_EQ(t.has_value(), c.ok) << c.target;
    if (!t) continue;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->query, c.query) << c.target;
  }
}

TEST(UrlPathTest, RedirectLocationEscapesThePathOnly) {
  EXPECT_EQ(RedirectLocation("/v1/txdepot/transid", ""), "/v1/txdepot/transid");
  EXPECT_EQ(RedirectLocation("/v1/txdepot/transid", "a=1"), "/v1/txdepot/transid?a=1");
  // The same bytes fare differently on each side of the separator: a space becomes %20 in the path
  // but stays in the query, while the byte E4 is escaped in both.
  EXPECT_EQ(RedirectLocation("/a b/?#%\xe4", "x=\xe4 y"), "/a%20b/%3F%23%25%E4?x=%E4 y");
  // Covers all five escaped characters; the single quote comes first in the input, so &#39;
  // precedes &#34;.
  EXPECT_EQ(HtmlEscape("/a?x=<1>&y='\""), "/a?x=&lt;1&gt;&amp;y=&#39;&#34;");
}

}  // namespace
}  // namespace txg::service
