// Property lists (XML and binary) through libplist: reading a file whole, looking up
// typed values, building values, and writing a file atomically. A dictionary that is
// read, edited and written back keeps every value it had, including data and dates
// that the rest of the program never looks at.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace hv::platform {

enum class PlistFormat { xml, binary };

// How large a property list may be for what it is read for. An Info.plist or a job file
// takes a few kilobytes; the Dock's preferences hold a record per tile and stay well
// below a megabyte. Anything larger is not the file the program expects.
namespace plistLimit {
inline constexpr size_t bundleInfo = 256u << 10;
inline constexpr size_t job = 64u << 10;
inline constexpr size_t preferences = 4u << 20;
}  // namespace plistLimit

// One owned property-list tree (or nothing). Lookups answer borrowed nodes (plist_t)
// that live as long as the tree and are not freed by the caller.
class Plist {
 public:
  Plist() = default;
  // Takes ownership of a whole tree (a node without a parent).
  explicit Plist(plist_t node) : node_(node) {}
  ~Plist();
  Plist(Plist&& other) noexcept : node_(other.release()) {}
  Plist& operator=(Plist&& other) noexcept;
  Plist(const Plist& other);
  Plist& operator=(const Plist& other);

  // Builders.
  static Plist dict();
  static Plist array();
  static Plist text(const std::string& value);
  static Plist integer(int64_t value);
  static Plist real(double value);
  static Plist boolean(bool value);
  // A tree from JSON: objects, arrays, strings, integers, reals and Booleans. Null has no
  // property-list form: the answer is empty when the value holds one.
  static Plist fromJson(const nlohmann::json& value);

  // Reads a whole regular file of at most `limit` bytes (see plistLimit), XML or binary
  // ("bplist00"). Empty when it cannot be read, is larger, has a shape plistShapeOk
  // refuses, or does not parse.
  static Plist readFile(const std::string& path, size_t limit, PlistFormat* format = nullptr);
  static Plist parse(const std::string& bytes, PlistFormat* format = nullptr);

  // Writes the tree atomically: a temporary file in the same folder, then a rename over
  // `path`. An existing file's permission bits are kept. False on any failure, and then
  // `path` is untouched.
  bool writeFile(const std::string& path, PlistFormat format = PlistFormat::xml) const;
  std::optional<std::string> serialize(PlistFormat format) const;

  explicit operator bool() const { return node_ != nullptr; }
  plist_t node() const { return node_; }
  plist_t release();
  bool isDict() const;
  bool isArray() const;

  // Dictionary access; each answers nothing when the tree is not a dictionary.
  plist_t at(const std::string& key) const;
  std::optional<std::string> textAt(const std::string& key) const;
  std::optional<int64_t> integerAt(const std::string& key) const;
  // The array under `key`, or null.
  plist_t arrayAt(const std::string& key) const;
  // Puts a value under `key` (replacing what was there). False when not a dictionary or
  // `value` is empty; `value` is consumed either way.
  bool set(const std::string& key, Plist value);
  bool remove(const std::string& key);

  // Array access.
  uint32_t size() const;  // items of an array or entries of a dictionary
  plist_t item(uint32_t index) const;
  bool append(Plist value);
  bool insert(uint32_t index, Plist value);
  bool removeItem(uint32_t index);

 private:
  plist_t node_ = nullptr;
};

// Typed reads of a borrowed node.
std::optional<std::string> textOf(plist_t node);
std::optional<int64_t> integerOf(plist_t node);
std::optional<double> realOf(plist_t node);
std::optional<bool> booleanOf(plist_t node);
plist_t dictItem(plist_t dict, const std::string& key);
// A copy of a borrowed node as its own tree.
Plist copyOf(plist_t node);

// A node as JSON: dictionaries, arrays, strings, integers, reals and Booleans. Data,
// dates and uids have no JSON form and become null; the rest of the tree is kept.
nlohmann::json toJson(plist_t node);

// The text value of `key` in a bundle's Info.plist at `path` (read within
// plistLimit::bundleInfo); absent when the file cannot be read as a dictionary, the key is
// missing or the value is not text.
std::optional<std::string> plistString(const std::string& path, const std::string& key);

}  // namespace hv::platform
