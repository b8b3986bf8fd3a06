/*
 * Cleans and joins paths by their text alone, without consulting the file system; JoinPath leaves
 * all simplification to CleanPath.
 */
#include "platform/path.h"

#include <vector>

namespace platform {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';

  // Elements kept so far; a leading run of ".." can only occur in a
  // relative path, since a rooted path drops them at the root.
  std::vector<std::string_view> kept;
  size_t leading_dotdots = 0;
  size_t pos = 0;
  // After a trailing slash pos equals the size, where substr still works and yields an empty
  // element that is skipped.
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view elem = p.substr(pos, end - pos);
    pos = end + 1;

    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only a named element can be undone: "../../a/.." drops the "a" and keeps both leading
      // "..", giving "../..".
      if (kept.size() > leading_dotdots) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(elem);
        ++leading_dotdots;
      }
      continue;
    }
    kept.push_back(elem);
  }

  if (kept.empty()) return rooted ? "/" : ".";
  std::string out;
  out.reserve(p.size());
  for (std::string_view elem : kept) {
    if (rooted || !out.empty()) out.push_back('/');
    out.append(elem);
  }
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  // Joining an empty dir would put a slash in front and turn a relative name into a rooted one.
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir).push_back('/');
  joined.append(name);
  return CleanPath(joined);
}

}  // namespace platform
