#include "service/errors.h"

#include <gtest/gtest.h>

namespace txg::service {
namespace {

TEST(ErrorsTest, ServiceRepliesAreExactUtf8Texts) {
  const struct {
    int code;
    const char* reply;
  } cases[] = {
      {0, R"({"errcode":0,"msg":"成功"})"},
      {1, R"({"errcode":1,"msg":"网络超时"})"},
      {2, R"({"errcode":2,"msg":"无响应"})"},
      {3, R"({"errcode":3,"msg":"无权限"})"},
      {4, R"({"errcode":4,"msg":"格式错误"})"},
      {5, R"({"errcode":5,"msg":"服务繁忙"})"},
      {6, R"({"errcode":6,"msg":"非法请求"})"},
      {7, R"({"errcode":7,"msg":"内部错误"})"},
      {8, R"({"errcode":8,"msg":"不合法的数据,或者amount 小于等于17500"})"},
      {9, R"({"errcode":9,"msg":"init driver error"})"},
      {10, R"({"errcode":10,"msg":""})"},  // no row: empty message
      {-1, R"({"errcode":-1,"msg":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceErrorReply(c.code), c.reply) << c.code;
}

TEST(ErrorsTest, MessageIsInsertedWithoutEscaping) {
  EXPECT_EQ(ErrorReply(47, "query block height  err"),
            R"({"errcode":47,"msg":"query block height  err"})");
  EXPECT_EQ(ErrorReply(49, "a\"b\\c"), "{\"errcode\":49,\"msg\":\"a\"b\\c\"}");
  EXPECT_EQ(ErrorReply(48, ""), R"({"errcode":48,"msg":""})");
}

TEST(ErrorsTest, ErrorReplyCodeReadsTheLeadingCode) {
  const struct {
    std::string reply;
    int code;
  } cases[] = {
      {ServiceErrorReply(3), 3}, {ErrorReply(45, "parments error"), 45},
      {ErrorReply(-1, ""), -1},  {R"({"errcode":x})", 7},
      {"not a reply", 7},        {"", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorReplyCode(c.reply), c.code) << c.reply;
}

}  // namespace
}  // namespace txg::service
