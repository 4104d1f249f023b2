// Alibaba Cloud's RPC request signature (HMAC-SHA1, signature version 1.0).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "upstream/kit/signing/signing.hpp"

namespace brivel::provider::alidns {

// `method` & "%2F" & the percent-encoded canonical query of `params` (all
// parameters except Signature): a space in a value ends up as "%2520".
std::string StringToSign(std::string_view method, std::span<const signing::Param> params);

// Base64 of HMAC-SHA1 keyed with the AccessKey secret and "&" over StringToSign.
std::string Sign(std::string_view method, std::span<const signing::Param> params,
                 std::string_view secret);

}  // namespace brivel::provider::alidns
