#include "service/errors.h"

namespace txg::service {

const std::map<int, std::string>& ErrMsg() {
  static const std::map<int, std::string> table = {
      {0, "成功"},
      {1, "网络超时"},
      {2, "无响应"},
      {3, "无权限"},
      {4, "格式错误"},
      {5, "服务繁忙"},
      {6, "非法请求"},
      {7, "内部错误"},
      {8, "不合法的数据,或者amount 小于等于17500"},
      {9, "init driver error"},
  };
  return table;
}

std::string ServiceErrorReply(int code) {
  const auto& table = ErrMsg();
  auto it = table.find(code);
  return ErrorReply(code, it == table.end() ? std::string_view() : std::string_view(it->second));
}

int ErrorReplyCode(std::string_view reply) {
  constexpr std::string_view kPrefix = "{\"errcode\":";
  if (reply.substr(0, kPrefix.size()) != kPrefix) return 7;
  reply.remove_prefix(kPrefix.size());
  const bool negative = !reply.empty() && reply[0] == '-';
  if (negative) reply.remove_prefix(1);
  int code = 0;
  size_t digits = 0;
  for (; digits < reply.size() && digits < 9 && reply[digits] >= '0' && reply[digits] <= '9';
       ++digits)
    code = code * 10 + (reply[digits] - '0');
  if (digits == 0) return 7;
  return negative ? -code : code;
}

}  // namespace txg::service
