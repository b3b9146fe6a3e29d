// The documents: the README and doc/*.md link to each other by file and by
// heading, and sections move between them; a link that lost its file or its
// heading fails here rather than on a reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kRoot = PROJECT_SOURCE_DIR;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The anchor a Markdown host gives a heading: lower case, letters, digits,
// '-' and '_' kept, blanks made '-', everything else dropped; the second
// heading of the same text gets "-1", the third "-2". Bytes of UTF-8
// sequences are kept, as hosts keep non-ASCII letters.
std::string slugOf(const std::string& heading) {
  std::string slug;
  for (unsigned char c : heading) {
    if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80)
      slug += static_cast<char>(std::tolower(c));
    else if (c == ' ')
      slug += '-';
  }
  return slug;
}

// The text outside fenced code blocks, each block's lines left empty, so
// that a '#' in a shell example is no heading and a "[x](y)" in one no link.
std::string outsideCode(const std::string& text) {
  std::istringstream lines(text);
  std::string kept, line;
  bool inFence = false;
  while (std::getline(lines, line)) {
    const bool fence = line.rfind("```", 0) == 0;
    if (fence) inFence = !inFence;
    kept += (fence || inFence) ? "" : line;
    kept += '\n';
  }
  return kept;
}

struct Document {
  std::string prose;              // outside code blocks and code spans
  std::set<std::string> anchors;  // of its headings
};

Document load(const fs::path& path) {
  Document doc;
  const std::string text = outsideCode(readFile(path));
  // A code span may run over a line end; what is in it is never a link.
  doc.prose = std::regex_replace(text, std::regex("`[^`]*`"), "");
  std::map<std::string, int> seen;
  std::istringstream lines(text);
  const std::regex heading("^#{1,6} +(.*?) *#* *$");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, heading)) continue;
    // A link in a heading counts by its text.
    const std::string title = std::regex_replace(
        m[1].str(), std::regex("\\[([^\\]]*)\\]\\([^)]*\\)"), "$1");
    const std::string slug = slugOf(title);
    const int n = seen[slug]++;
    doc.anchors.insert(n == 0 ? slug : slug + "-" + std::to_string(n));
  }
  return doc;
}

std::vector<fs::path> documents() {
  std::vector<fs::path> found = {kRoot / "README.md"};
  for (const fs::directory_entry& entry : fs::directory_iterator(kRoot / "doc"))
    if (entry.path().extension() == ".md") found.push_back(entry.path());
  return found;
}

struct Link {
  std::string target;  // as written
  int line;
};

std::vector<Link> linksIn(const std::string& prose) {
  std::vector<Link> links;
  // [text](target) and ![alt](target); the text may run over a line end.
  const std::regex link("!?\\[[^\\]]*\\]\\(([^)\\s]+)(?:\\s+\"[^\"]*\")?\\)");
  for (auto it = std::sregex_iterator(prose.begin(), prose.end(), link);
       it != std::sregex_iterator(); ++it) {
    const auto at = prose.begin() + it->position(0);
    links.push_back({(*it)[1].str(), 1 + static_cast<int>(std::count(
                                             prose.begin(), at, '\n'))});
  }
  return links;
}

TEST(Documents, AnchorsAreThoseAHostMakes) {
  const struct {
    const char* heading;
    const char* anchor;
  } cases[] = {
      {"The page's tests", "the-pages-tests"},
      {"Listing, operations and start-up", "listing-operations-and-start-up"},
      {"Item 10", "item-10"},
      {"`intercom-board` as a service", "intercom-board-as-a-service"},
      {"What runs where?", "what-runs-where"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugOf(c.heading), c.anchor);
}

TEST(Documents, EveryLinkLeadsToAFileAndAHeadingThatExist) {
  std::map<fs::path, Document> loaded;
  auto documentAt = [&](const fs::path& path) -> const Document& {
    auto found = loaded.find(path);
    if (found == loaded.end()) found = loaded.emplace(path, load(path)).first;
    return found->second;
  };
  size_t checked = 0;
  for (const fs::path& path : documents()) {
    const Document& doc = documentAt(path);
    for (const Link& link : linksIn(doc.prose)) {
      SCOPED_TRACE(path.lexically_relative(kRoot).string() + ":" +
                   std::to_string(link.line) + ": " + link.target);
      if (std::regex_search(link.target, std::regex("^[a-z]+:"))) continue;
      const size_t hash = link.target.find('#');
      const std::string file = link.target.substr(0, hash);
      const fs::path to =
          file.empty() ? path : (path.parent_path() / file).lexically_normal();
      EXPECT_EQ(to.string().rfind(kRoot.string(), 0), 0u)
          << "leads out of the sources";
      if (!fs::exists(to)) {
        ADD_FAILURE() << "no such file";
        continue;
      }
      ++checked;
      if (hash == std::string::npos) continue;
      if (to.extension() != ".md") {
        ADD_FAILURE() << "an anchor into a file without headings";
        continue;
      }
      const std::string anchor = link.target.substr(hash + 1);
      EXPECT_TRUE(documentAt(to).anchors.count(anchor))
          << "no heading with that anchor in " << to.filename();
    }
  }
  // The README alone leads to every document and its screenshot.
  EXPECT_GE(checked, documents().size());
}

// The README is the way in: every document is named there.
TEST(Documents, TheReadmeLeadsToEveryDocument) {
  std::set<fs::path> linked;
  for (const Link& link : linksIn(load(kRoot / "README.md").prose))
    linked.insert((kRoot / link.target.substr(0, link.target.find('#')))
                      .lexically_normal());
  for (const fs::path& path : documents()) {
    if (path.filename() == "README.md") continue;
    EXPECT_TRUE(linked.count(path))
        << path.lexically_relative(kRoot) << " is not linked from README.md";
  }
}

}  // namespace
