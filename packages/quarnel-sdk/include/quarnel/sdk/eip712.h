// EIP-712 typed structured data, in the JSON shape of eth_signTypedData_v4:
// types (including "EIP712Domain"), primaryType, domain and message.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "quarnel/sdk/address.h"
#include "quarnel/base/error.h"
#include "quarnel/sdk/hash32.h"

namespace quarnel {

// Field types: "address", "bool", "string", "bytes", "bytes1" to "bytes32", "uint8" to
// "uint256" and "int8" to "int256" in steps of 8, a struct name from TypedData::types,
// and arrays of any of them ("T[]", "T[k]").
struct TypedField {
  std::string name;
  std::string type;
};

// Values are JSON: addresses as hexadecimal texts with or without "0x"; bytes and
// bytesN as "0x" and their hexadecimal digits; integers as JSON integers or as
// decimal or "0x" hexadecimal texts (so that uint256 keeps its full range);
// strings as texts, bools as booleans, structs as objects and arrays as arrays.
// Every field of a struct must have a value; members that are not fields are ignored.
struct TypedData {
  std::map<std::string, std::vector<TypedField>> types;
  std::string primaryType;
  boost::json::object domain;
  boost::json::object message;
};

// encodeType: "Name(type1 name1,...)" for the type, followed by every struct type it
// references, directly or not, sorted by name.
[[nodiscard]] Result<std::string> encodeType(const TypedData& data, const std::string& type);
// hashStruct(s) = keccak256(keccak256(encodeType(s)) || encodeData(s)), per EIP-712.
[[nodiscard]] Result<Hash32> hashStruct(const TypedData& data, const std::string& type,
                                         const boost::json::object& value);
// hashStruct("EIP712Domain", domain).
[[nodiscard]] Result<Hash32> domainSeparator(const TypedData& data);
// The signing digest: keccak256(0x19 0x01 || domainSeparator || hashStruct(message)).
[[nodiscard]] Result<Hash32> typedDataDigest(const TypedData& data);

// The address that produced a 65-byte signature (v 27/28 or 0/1) over a digest.
[[nodiscard]] Result<Address> recoverAddress(const Hash32& digest, const Signature& signature);

}  // namespace quarnel
