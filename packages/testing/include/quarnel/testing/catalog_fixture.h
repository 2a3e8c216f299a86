// Catalogue fixtures for tests: the files under packages/quarnel-sdk/testdata and a
// local server that answers GET /v1/products with one of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "quarnel/testing/local_server.h"

namespace quarnel::testing {

// The absolute path of a file under packages/quarnel-sdk/testdata.
[[nodiscard]] std::string testdataPath(std::string_view relative);
// The bytes of that file; a missing file fails the current test and gives "".
[[nodiscard]] std::string readTestdata(std::string_view relative);

// Makes the server answer GET /v1/products with the body as application/json.
void serveCatalog(LocalServer& server, std::string body, int status = 200);

// The ids of numbered test products, "p000", "p001", ..., from `from` up to but not
// including `to`.
[[nodiscard]] std::vector<std::string> numberedIDs(int from, int to);

// The "id" of every summary in a search result ({"services": [...]}), in order.
[[nodiscard]] std::vector<std::string> serviceIDs(const boost::json::value& search);

}  // namespace quarnel::testing
