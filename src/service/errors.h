// The error replies sent to clients: the service's own message table and the
// one reply form shared with the coin drivers.
#pragma once

#include <map>
#include <string>

#include "driver/driver.h"

namespace txg::service {

// The service's message table (`errMsg`), from code to UTF-8 message.
const std::map<int, std::string>& ErrMsg();

// The one reply form, shared with the coin drivers.
using driver::ErrorReply;

// The reply for a service code; the message is empty for a code without row.
std::string ServiceErrorReply(int code);

}  // namespace txg::service
