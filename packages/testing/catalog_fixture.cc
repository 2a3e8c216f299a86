/*
 * Supplies catalogue tests with file contents, a canned catalogue route and lists of product ids
 * to compare. readTestdata() output can be passed straight to serveCatalog(), and serviceIDs()
 * reduces a search result to ids that can be checked against numberedIDs().
 */
#include "quarnel/testing/catalog_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <utility>

namespace quarnel::testing {

std::string testdataPath(std::string_view relative) {
  return std::string(QUARNEL_SDK_TESTDATA_DIR) + "/" + std::string(relative);
}

std::string readTestdata(std::string_view relative) {
  const std::string path = testdataPath(relative);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read test data " << path;
    return "";
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

void serveCatalog(LocalServer& server, std::string body, int status) {
  server.handle("GET", "/v1/products",
                [body = std::move(body), status](const httplib::Request&, httplib::Response& res) {
                  res.status = status;
                  res.set_content(body, "application/json");
                });
}

std::vector<std::string> numberedIDs(int from, int to) {
  std::vector<std::string> ids;
  // Adding 1000 and dropping the first digit pads to three places: 7 becomes "1007", then "p007".
  // This holds for 0 to 999; from 1000 on, ids would repeat.
  for (int i = from; i < to; ++i) ids.push_back("p" + std::to_string(1000 + i).substr(1));
  return ids;
}

std::vector<std::string> serviceIDs(const boost::json::value& search) {
  std::vector<std::string> ids;
  for (const boost::json::value& s : search.at("services").as_array()) {
    ids.emplace_back(s.at("id").as_string());
  }
  return ids;
}

}  // namespace quarnel::testing
