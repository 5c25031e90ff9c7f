// The subscription's event frames: one compact JSON object each, members in
// ascending order of name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace txg::push {

std::string BlockFrame(std::string_view cointype, std::string_view hash, uint64_t height,
                       uint64_t seq);
// Without a height for a transaction not yet in a block.
std::string AddressFrame(std::string_view address, std::string_view cointype,
                         std::optional<uint64_t> height, uint64_t seq, std::string_view txid);
std::string ReorgFrame(std::string_view cointype, uint64_t forkheight, std::string_view hash,
                       uint64_t seq, std::span<const uint64_t> undone);

}  // namespace txg::push
