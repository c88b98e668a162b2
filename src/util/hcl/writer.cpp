// Renders the writer's document model; see writer.hpp for the layout rules.
#include "util/hcl/writer.hpp"

#include <charconv>
#include <fmt/format.h>

namespace lumora::util::hcl {

// One entry of a body. A one-line entry keeps its value already rendered, while a block leaves
// rendered empty and owns its nested body through block, which renderTo tests to tell the two
// apart.
struct Body::Item {
  std::string key;
  std::string rendered;  // one-line entries
  std::optional<std::string> label;
  std::unique_ptr<Body> block;  // set for blocks
};

Body::Body() = default;
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

// Copying goes through the copy assignment, so the copy owns its own deep copy of every nested
// block.
Body::Body(const Body& other) { *this = other; }

Body& Body::operator=(const Body& other) {
  if (this == &other) return *this;
  std::vector<Item> copy;
  copy.reserve(other.items_.size());
  for (const auto& it : other.items_) {
    // Each nested block is copied by recursing through Body's copy constructor, since the
    // unique_ptr itself cannot be copied.
    copy.push_back(Item{it.key, it.rendered, it.label,
                        it.block ? std::make_unique<Body>(*it.block) : nullptr});
  }
  // The copy is built in full first, so if copying a nested block throws, this body keeps its old
  // items.
  items_ = std::move(copy);
  return *this;
}

void Body::AddRaw(std::string key, std::string rendered) {
  items_.push_back(Item{std::move(key), std::move(rendered), std::nullopt, nullptr});
}

void Body::AddString(std::string key, std::string_view text) {
  AddRaw(std::move(key), fmt::format("\"{}\"", text));
}

void Body::AddInt(std::string key, std::int64_t value) { AddRaw(std::move(key), std::to_string(value)); }

void Body::AddFloat(std::string key, double value) {
  char buf[64];
  // to_chars without a format gives the shortest text that reads back as the same double, e.g. 0.1
  // becomes 0.1; the fmt fallback runs only if the 64-byte buffer is too small.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);  // shortest round-trip form
  AddRaw(std::move(key), ec == std::errc{} ? std::string(buf, end) : fmt::format("{}", value));
}

void Body::AddBool(std::string key, bool value) { AddRaw(std::move(key), value ? "true" : "false"); }

// Each text is quoted as is, so callers escape it first, as with AddString; an empty vector gives
// [].
void Body::AddStringList(std::string key, const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += texts[i];
    out += '"';
  }
  out += ']';
  AddRaw(std::move(key), std::move(out));
}

void Body::AddIntList(std::string key, const std::vector<std::int64_t>& values) {
  AddRaw(std::move(key), fmt::format("[{}]", fmt::join(values, ", ")));
}

Body& Body::AddBlock(std::string key, std::optional<std::string> label) {
  items_.push_back(Item{std::move(key), {}, std::move(label), std::make_unique<Body>()});
  // The reference points at the heap-held Body, so it survives later pushes that reallocate
  // items_.
  return *items_.back().block;
}

bool Body::Empty() const { return items_.empty(); }

std::string Render(const Body& body) {
  std::string out;
  body.renderTo(out, 0);
  return out;
}

// Writes items in order at the given indent: each block on its own, and each run of adjacent
// one-line entries as an aligned group. An empty line separates a block from anything next to it,
// and no line feed follows the last item.
void Body::renderTo(std::string& out, int indent) const {
  const auto& items = items_;
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  std::size_t i = 0;
  bool first = true;
  while (i < items.size()) {
    if (!first) out += '\n';
    if (items[i].block) {
      // Blocks stand apart: an empty line before each one that is not first.
      if (!first) out += '\n';
      const auto& it = items[i];
      out += pad;
      out += it.key;
      if (it.label) {
        out += " \"";
        out += *it.label;
        out += '"';
      }
      // An empty block stays on one line as key {}; otherwise its body is rendered two spaces
      // deeper and closed at this body's indent.
      if (it.block->items_.empty()) {
        out += " {}";
      } else {
        out += " {\n";
        it.block->renderTo(out, indent + 2);
        out += '\n';
        out += pad;
        out += '}';
      }
      ++i;
      first = false;
      continue;
    }
    // A run of one-line entries, aligned one blank past its longest key.
    std::size_t end = i;
    std::size_t width = 0;
    while (end < items.size() && !items[end].block) {
      width = std::max(width, items[end].key.size());
      ++end;
    }
    if (!first) out += '\n';  // an entry run after a block is set apart like a block
    for (std::size_t k = i; k < end; ++k) {
      if (k > i) out += '\n';
      out += pad;
      out += items[k].key;
      // Pads each key to the run's widest key plus one blank: with keys a and name the width is 4,
      // so a gets four spaces and name one before the =.
      out.append(width - items[k].key.size() + 1, ' ');
      out += "= ";
      out += items[k].rendered;
    }
    i = end;
    first = false;
  }
}

std::string EscapeString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace lumora::util::hcl
