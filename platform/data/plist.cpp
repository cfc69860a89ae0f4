/*
 * Owns libplist trees, converts them to and from JSON, and moves them between memory and files.
 * Bytes come in through parse(), which asks plistShapeOk() before libplist sees them; readFile()
 * adds the reading, and writeFile() passes what serialize() made to replaceFile(). Values put into
 * a tree are handed over with release(), so a node has one owner. Lookups return pointers into the
 * tree, which end with it or when their entry is removed or replaced.
 */
#include "platform/data/plist.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/data/plist_shape.h"
#include "platform/files/files.h"

namespace hv::platform {
namespace {

// The largest list parse takes from anywhere: the largest limit of plistLimit.
constexpr size_t kMaxBytes = plistLimit::preferences;

}  // namespace

Plist::~Plist() {
  if (node_) plist_free(node_);
}

Plist& Plist::operator=(Plist&& other) noexcept {
  // Without this test, assigning a tree to itself would free it and then keep the dead pointer.
  if (this != &other) {
    if (node_) plist_free(node_);
    node_ = other.release();
  }
  return *this;
}

Plist::Plist(const Plist& other) : node_(other.node_ ? plist_copy(other.node_) : nullptr) {}

Plist& Plist::operator=(const Plist& other) {
  // The copy is made first and then moved in, so the old tree is freed only afterwards.
  if (this != &other) *this = Plist(other);
  return *this;
}

// After this the caller must free the tree or attach it to another one; this object is empty and
// its destructor does nothing.
plist_t Plist::release() {
  plist_t n = node_;
  node_ = nullptr;
  return n;
}

Plist Plist::dict() { return Plist(plist_new_dict()); }
Plist Plist::array() { return Plist(plist_new_array()); }
// The value passes as a C string, so a zero byte inside it ends the text there.
Plist Plist::text(const std::string& value) { return Plist(plist_new_string(value.c_str())); }
// This libplist keeps every integer as 64 unsigned bits; a negative value is stored in
// two's complement and written back as a negative number.
Plist Plist::integer(int64_t value) { return Plist(plist_new_uint(static_cast<uint64_t>(value))); }
Plist Plist::real(double value) { return Plist(plist_new_real(value)); }
Plist Plist::boolean(bool value) { return Plist(plist_new_bool(value ? 1 : 0)); }

Plist Plist::fromJson(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      Plist d = dict();
      for (auto it = value.begin(); it != value.end(); ++it) {
        Plist v = fromJson(it.value());
        // One value without a property-list form, at any depth, empties the whole answer; the
        // partly built tree is freed on the way out.
        if (!v) return {};
        d.set(it.key(), std::move(v));
      }
      return d;
    }
    case nlohmann::json::value_t::array: {
      Plist a = array();
      for (const auto& item : value) {
        Plist v = fromJson(item);
        if (!v) return {};
        a.append(std::move(v));
      }
      return a;
    }
    case nlohmann::json::value_t::string:
      return text(value.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return boolean(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return integer(value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      // Built from the unsigned value directly, because a number above the int64_t range would not
      // fit integer().
      return Plist(plist_new_uint(value.get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return real(value.get<double>());
    default:
      return {};
  }
}

Plist Plist::parse(const std::string& bytes, PlistFormat* format) {
  // The size test comes before the shape check, so it bounds the work done there. It also makes
  // the narrowing to 32 bits below lossless, as kMaxBytes is 4 MiB.
  if (bytes.empty() || bytes.size() > kMaxBytes || !plistShapeOk(bytes)) return {};
  auto length = static_cast<uint32_t>(bytes.size());
  bool binary = plist_is_binary(bytes.data(), length) != 0;
  plist_t root = nullptr;
  if (binary) {
    plist_from_bin(bytes.data(), length, &root);
  } else {
    plist_from_xml(bytes.data(), length, &root);
  }
  // The parsers' return codes are not looked at: a root that is still null is the sign of failure.
  if (!root) return {};
  // Set only on success, so after a failure the caller's variable keeps its earlier value.
  if (format) *format = binary ? PlistFormat::binary : PlistFormat::xml;
  return Plist(root);
}

// A `limit` above kMaxBytes gains nothing, since parse() applies its own maximum to the bytes.
Plist Plist::readFile(const std::string& path, size_t limit, PlistFormat* format) {
  std::optional<std::string> bytes = readRegular(path, limit);
  if (!bytes) return {};
  return parse(*bytes, format);
}

std::optional<std::string> Plist::serialize(PlistFormat format) const {
  if (!node_) return std::nullopt;
  char* out = nullptr;
  uint32_t length = 0;
  if (format == PlistFormat::binary) {
    plist_to_bin(node_, &out, &length);
  } else {
    plist_to_xml(node_, &out, &length);
  }
  if (!out) return std::nullopt;
  // Copied by length, since a binary list may hold zero bytes.
  std::string bytes(out, length);
  // Both writers hand back memory from malloc.
  ::free(out);
  // Counting an empty result as a failure keeps writeFile() from replacing a file with nothing.
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

bool Plist::writeFile(const std::string& path, PlistFormat format) const {
  auto bytes = serialize(format);
  return bytes && replaceFile(path, *bytes);
}

bool Plist::isDict() const { return node_ && plist_get_node_type(node_) == PLIST_DICT; }
bool Plist::isArray() const { return node_ && plist_get_node_type(node_) == PLIST_ARRAY; }

// dictItem() answers null for an empty tree or one that is not a dictionary, and the typed readers
// accept null, so these lookups need no checks of their own.
plist_t Plist::at(const std::string& key) const { return dictItem(node_, key); }
std::optional<std::string> Plist::textAt(const std::string& key) const { return textOf(at(key)); }
std::optional<int64_t> Plist::integerAt(const std::string& key) const { return integerOf(at(key)); }
plist_t Plist::arrayAt(const std::string& key) const {
  plist_t n = at(key);
  return n && plist_get_node_type(n) == PLIST_ARRAY ? n : nullptr;
}

bool Plist::set(const std::string& key, Plist value) {
  if (!isDict() || !value) return false;
  // The dictionary owns the node from here on, and release() keeps the destructor of `value` from
  // freeing it as well. On the refusal above, that destructor is what frees it. append() and
  // insert() work the same way.
  plist_dict_set_item(node_, key.c_str(), value.release());
  return true;
}

bool Plist::remove(const std::string& key) {
  // at() covers both conditions: the tree is a dictionary and the key is there.
  if (!at(key)) return false;
  plist_dict_remove_item(node_, key.c_str());
  return true;
}

uint32_t Plist::size() const {
  if (isArray()) return plist_array_get_size(node_);
  if (isDict()) return plist_dict_get_size(node_);
  return 0;
}

plist_t Plist::item(uint32_t index) const {
  if (!isArray() || index >= plist_array_get_size(node_)) return nullptr;
  return plist_array_get_item(node_, index);
}

bool Plist::append(Plist value) {
  if (!isArray() || !value) return false;
  plist_array_append_item(node_, value.release());
  return true;
}

bool Plist::insert(uint32_t index, Plist value) {
  if (!isArray() || !value) return false;
  // An index at or past the end appends: with 3 items, both 3 and 9 make the new value the fourth.
  if (index >= plist_array_get_size(node_)) return append(std::move(value));
  plist_array_insert_item(node_, value.release(), index);
  return true;
}

bool Plist::removeItem(uint32_t index) {
  // item() has checked both the type and the range, so the index is valid for the call below.
  if (!item(index)) return false;
  plist_array_remove_item(node_, index);
  return true;
}

std::optional<std::string> textOf(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* p = plist_get_string_ptr(node, &length);
  // A string node without a buffer reads as empty text, not as absent; toJson() relies on that
  // when it dereferences the answer.
  if (!p) return std::string();
  return std::string(p, static_cast<size_t>(length));
}

std::optional<int64_t> integerOf(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  uint64_t v = 0;
  plist_get_uint_val(node, &v);
  // Reads the 64 bits back as signed, the reverse of integer(): all bits set gives -1. A value of
  // 2^63 or more that came through fromJson() therefore reads as negative.
  return static_cast<int64_t>(v);
}

std::optional<double> realOf(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_REAL) return std::nullopt;
  double v = 0;
  plist_get_real_val(node, &v);
  return v;
}

std::optional<bool> booleanOf(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t v = 0;
  plist_get_bool_val(node, &v);
  return v != 0;
}

plist_t dictItem(plist_t dict, const std::string& key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(dict, key.c_str());
}

// The copy has no parent, as the Plist constructor requires, so it can be put into another tree
// while the source stays unchanged.
Plist copyOf(plist_t node) { return node ? Plist(plist_copy(node)) : Plist(); }

// Recurses once per nesting level. For lists that come through parse(), plistShapeOk() has already
// limited the nesting.
nlohmann::json toJson(plist_t node) {
  if (!node) return nullptr;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      nlohmann::json out = nlohmann::json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (!it) return out;
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        // Each step hands over a key that this loop must free and a value that still belongs to
        // the dictionary. A null value marks the end.
        plist_dict_next_item(node, it, &key, &value);
        if (!value) {
          ::free(key);
          break;
        }
        if (key) out[key] = toJson(value);
        ::free(key);
      }
      ::free(it);
      return out;
    }
    case PLIST_ARRAY: {
      nlohmann::json out = nlohmann::json::array();
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) out.push_back(toJson(plist_array_get_item(node, i)));
      return out;
    }
    case PLIST_STRING:
      // The case label has settled the node's type and null was handled at the top, so this reader
      // and the three below always hold a value to dereference.
      return *textOf(node);
    case PLIST_UINT:
      return *integerOf(node);
    case PLIST_REAL:
      return *realOf(node);
    case PLIST_BOOLEAN:
      return *booleanOf(node);
    default:
      // The null keeps its place, so indexes in a JSON array still match the node's. fromJson()
      // refuses a tree that holds one, so such a list cannot be rebuilt from its JSON.
      return nullptr;
  }
}

std::optional<std::string> plistString(const std::string& path, const std::string& key) {
  Plist p = Plist::readFile(path, plistLimit::bundleInfo);
  // isDict() is also false for an empty Plist, so a failed read and a list with another root type
  // both end here.
  if (!p.isDict()) return std::nullopt;
  // The text is a copy, so it outlives the tree that `p` frees on return.
  return p.textAt(key);
}

}  // namespace hv::platform
