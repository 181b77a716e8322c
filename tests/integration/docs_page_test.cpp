// GET /docs: the reference page made at build time, served as made, and rendered offline by
// headless Chromium with every operation of the description listed.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "api.hpp"
#include "command_output.hpp"

namespace {

using itest::Response;

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The summary of every operation of the description, as a JSON array.
std::string Summaries(const std::string& document) {
  const rapidjson::Document root = itest::Json(document);
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  writer.StartArray();
  for (const auto& path : root["paths"].GetObject()) {
    for (const auto& operation : path.value.GetObject()) {
      if (operation.value.IsObject() && operation.value.HasMember("summary")) {
        writer.String(operation.value["summary"].GetString());
      }
    }
  }
  writer.EndArray();
  return out.GetString();
}

class DocsPageTest : public itest::ApiTest {};

TEST_F(DocsPageTest, ServesThePageMadeAtBuildTime) {
  const Response response = http.Request("GET", "/docs");
  ASSERT_EQ(response.status, 200) << "no page: was redoc installed when the service was built?";
  EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(response.body, FileText(DOCS_PAGE));
}

TEST_F(DocsPageTest, HeadlessChromiumWithoutANetworkListsEveryOperation) {
  const Response page = http.Request("GET", "/docs");
  ASSERT_EQ(page.status, 200);
  const std::string document = http.Request("GET", "/openapi.json").body;
  // Kept beside the build for whoever reads the test's output.
  const std::string dir = std::string(TEST_OUTPUT_DIR) + "/docs-page/";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "docs.html", std::ios::binary) << page.body;
  std::ofstream(dir + "summaries.json") << Summaries(document);
  const auto [status, output] =
      itest::RunCommand("bash '" DOCS_RENDERER "' '" + dir + "docs.html' '" + dir +
                        "summaries.json' '" + dir + "docs.png'");
  EXPECT_EQ(status, 0) << output;
  std::cout << output;
  EXPECT_TRUE(std::filesystem::exists(dir + "docs.png")) << output;
}

}  // namespace
