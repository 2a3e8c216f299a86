// EIP-712 typed structured data, in the JSON shape of eth_signTypedData_v4:
// types (including "EIP712Domain"), primaryType, domain and message.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "quarnel/error.h"
#include "quarnel/evm.h"

namespace quarnel {

struct TypedField {
  std::string name;
  std::string type;  // "address", "uint256", "bytes32", "string", "bool", or a struct name
};

struct TypedData {
  std::map<std::string, std::vector<TypedField>> types;
  std::string primaryType;
  boost::json::object domain;   // values as JSON: texts for addresses, strings and
  boost::json::object message;  // bytes32; decimal texts or integers for uintN
};

// hashStruct(s) = keccak256(typeHash || encodeData(s)), per EIP-712.
[[nodiscard]] Result<Bytes32> hashStruct(const TypedData& data, const std::string& type,
                                         const boost::json::object& value);
// The signing digest: keccak256(0x19 0x01 || domainSeparator || hashStruct(message)).
[[nodiscard]] Result<Bytes32> typedDataDigest(const TypedData& data);

// The address that produced a 65-byte signature (v 27/28 or 0/1) over a digest.
[[nodiscard]] Result<Address> recoverAddress(const Bytes32& digest, const Signature& signature);

}  // namespace quarnel
