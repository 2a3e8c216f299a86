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

// Thread safety: every function here is pure.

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
// references, directly or not, sorted by name. A field type that names no struct and
// is not a known atomic type is checked only when a value is encoded.
// Error: "unknown struct type <quoted type>" when `type` is not in data.types.
[[nodiscard]] Result<std::string> encodeType(const TypedData& data, const std::string& type);
// hashStruct(s) = keccak256(keccak256(encodeType(s)) || encodeData(s)), per EIP-712:
// each field's value in field order as one 32-byte word (string and bytes as their
// keccak256, structs and arrays hashed in turn, intN in 256-bit two's complement).
// Errors: those of encodeType, or "<Type>.<field>: <reason>" for the first value that
// does not encode (array elements add "[<i>]: " before the reason), with reasons
// "missing value", "expected an object", "expected a text", "expected a boolean",
// "expected an address text", "invalid address <quoted>", "expected an array",
// "expected <k> elements, got <n>", "expected a hexadecimal text beginning with "0x"",
// "invalid hexadecimal text <quoted>", "expected <k> bytes, got <n>", "expected an
// integer or an integer text", "invalid integer <quoted>", "integer <quoted> is out of
// range for uint<N>" (or int<N>), "unknown type <quoted>".
[[nodiscard]] Result<Hash32> hashStruct(const TypedData& data, const std::string& type,
                                         const boost::json::object& value);
// hashStruct("EIP712Domain", domain); the domain's fields are those data.types lists
// for "EIP712Domain". Errors: those of hashStruct.
[[nodiscard]] Result<Hash32> domainSeparator(const TypedData& data);
// The signing digest of EIP-712: keccak256(0x19 0x01 || domainSeparator ||
// hashStruct(primaryType, message)). Errors: those of hashStruct.
[[nodiscard]] Result<Hash32> typedDataDigest(const TypedData& data);

// The address that produced a 65-byte signature (v 27/28 or 0/1) over a digest: the
// last 20 bytes of keccak256 of the recovered uncompressed public key. A result is no
// proof by itself: the caller compares it with the address it expects. Errors:
// "invalid signature recovery value <v>", "invalid signature" (r or s out of range),
// "signature does not recover a public key".
[[nodiscard]] Result<Address> recoverAddress(const Hash32& digest, const Signature& signature);

}  // namespace quarnel
