// The error replies sent to clients: the service's own message table and the
// one reply form shared with the coin drivers.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "driver/driver.h"

namespace txg::service {

// The service's message table, from code to UTF-8 message.
const std::map<int, std::string>& ErrMsg();

// The one reply form, shared with the coin drivers.
using driver::ErrorReply;

// The reply for a service code; the message is empty for a code without row.
std::string ServiceErrorReply(int code);

// The code of an error reply ({"errcode":<code>,...}); 7 for a text of
// another form, which only an unexpected failure produces.
int ErrorReplyCode(std::string_view reply);

}  // namespace txg::service
