// A small XML reader for the tests that look at SVG documents: elements,
// attributes, text, the five predefined entities. It refuses what is not
// well formed (a tag left open, a stray close, text outside the root), so a
// document it reads is at least well formed.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace railroad::testing {

struct xml_element_t {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;  // the text directly inside, entities decoded
  std::vector<std::unique_ptr<xml_element_t>> children;

  [[nodiscard]] bool has(const std::string& attribute) const {
    return attributes.count(attribute) != 0;
  }
  [[nodiscard]] const std::string& at(const std::string& attribute) const {
    const auto found = attributes.find(attribute);
    if (found == attributes.end()) throw std::out_of_range("no attribute " + attribute);
    return found->second;
  }
  [[nodiscard]] double number(const std::string& attribute) const {
    // Throws std::out_of_range for an absent attribute and std::invalid_argument when no number
    // can be read. std::stod stops at the first character that does not fit, so "12px" reads as
    // 12.
    return std::stod(at(attribute));
  }
  // The first child of that name, or nullptr.
  [[nodiscard]] const xml_element_t* child(std::string_view child_name) const {
    for (const auto& c : children) {
      if (c->name == child_name) return c.get();
    }
    return nullptr;
  }
  // Every element below (and including) this one that `pick` accepts, in
  // document order.
  template <class Pick>
  void collect(const Pick& pick, std::vector<const xml_element_t*>& out) const {
    if (pick(*this)) out.push_back(this);
    for (const auto& c : children) c->collect(pick, out);
  }
  // Searches this element too, and an empty `cls` accepts any class or none. The pointers stay
  // owned by the tree and must not outlive it.
  [[nodiscard]] std::vector<const xml_element_t*> all(std::string_view element_name,
                                                      std::string_view cls = "") const {
    std::vector<const xml_element_t*> out;
    collect(
        [&](const xml_element_t& e) {
          if (e.name != element_name) return false;
          if (cls.empty()) return true;
          const auto found = e.attributes.find("class");
          // Spaces on both sides make this a match of whole words: "line" is found in "train line"
          // but not in "outline".
          return found != e.attributes.end() &&
                 (" " + found->second + " ").find(" " + std::string(cls) + " ") !=
                     std::string::npos;
        },
        out);
    return out;
  }
};

namespace detail {

// One pass, and what it writes is not read again, so "&amp;lt;" becomes "&lt;" and is not decoded
// further. An & without a ; or with an unknown name throws.
inline std::string decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const auto end = text.find(';', i);
    if (end == std::string_view::npos) throw std::runtime_error("xml: & without ;");
    const auto entity = text.substr(i + 1, end - i - 1);
    if (entity == "amp") {
      out += '&';
    } else if (entity == "lt") {
      out += '<';
    } else if (entity == "gt") {
      out += '>';
    } else if (entity == "quot") {
      out += '"';
    } else if (entity == "apos") {
      out += '\'';
    } else {
      throw std::runtime_error("xml: unknown entity &" + std::string(entity) + ";");
    }
    i = end;
  }
  return out;
}

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace detail

// Throws std::runtime_error when `text` is not a well-formed document.
inline std::unique_ptr<xml_element_t> parse_xml(std::string_view text) {
  using detail::decoded;
  using detail::is_space;
  std::unique_ptr<xml_element_t> root;
  // The elements entered but not yet closed, outermost first; the last one receives text and
  // children. They are owned by the tree, not by this stack.
  std::vector<xml_element_t*> open;
  std::size_t i = 0;
  // Never returns, so the code after a failed check may rely on what was checked.
  const auto fail = [&](const std::string& what) {
    throw std::runtime_error("xml at " + std::to_string(i) + ": " + what);
  };
  while (i < text.size()) {
    if (text[i] != '<') {
      const auto next = text.find('<', i);
      // With no further '<', next is npos and substr cuts the huge length down to the rest of the
      // text.
      const auto piece = text.substr(i, next - i);
      if (open.empty()) {
        for (const char c : piece) {
          if (!is_space(c)) fail("text outside the root");
        }
      } else {
        // Appended, since children split the text into pieces: x before a child and y after it
        // give "xy".
        open.back()->text += decoded(piece);
      }
      i = next == std::string_view::npos ? text.size() : next;
      continue;
    }
    if (text.substr(i, 5) == "<?xml") {
      const auto end = text.find("?>", i);
      // A declaration is accepted as the very first characters only; even a line feed before it
      // fails.
      if (end == std::string_view::npos || i != 0) fail("bad declaration");
      i = end + 2;
      continue;
    }
    if (text.substr(i, 4) == "<!--") {
      const auto end = text.find("-->", i);
      if (end == std::string_view::npos) fail("comment left open");
      i = end + 3;
      continue;
    }
    if (text.substr(i, 2) == "</") {
      const auto end = text.find('>', i);
      if (end == std::string_view::npos) fail("close tag left open");
      const auto closing = text.substr(i + 2, end - i - 2);
      // The name must match character for character, so a space before the closing > is refused
      // too.
      if (open.empty() || open.back()->name != closing) fail("stray </" + std::string(closing));
      open.pop_back();
      i = end + 1;
      continue;
    }
    ++i;
    auto element = std::make_unique<xml_element_t>();
    while (i < text.size() && !is_space(text[i]) && text[i] != '>' && text[i] != '/') {
      element->name += text[i++];
    }
    if (element->name.empty()) fail("a tag without a name");
    bool closed = false;
    for (;;) {
      while (i < text.size() && is_space(text[i])) ++i;
      if (i >= text.size()) fail("tag left open");
      if (text[i] == '>') {
        ++i;
        break;
      }
      if (text.substr(i, 2) == "/>") {
        i += 2;
        closed = true;
        break;
      }
      const auto equals = text.find('=', i);
      if (equals == std::string_view::npos || text[equals + 1] != '"') fail("bad attribute");
      const std::string key(text.substr(i, equals - i));
      const auto end = text.find('"', equals + 2);
      if (end == std::string_view::npos) fail("attribute left open");
      // With the equals sign at 4 and the closing quote at 7, the value starts at 6 and has 7 - 4
      // - 2 = 1 character. emplace leaves an existing key alone and reports it, which is how a
      // repeated attribute is caught.
      if (!element->attributes.emplace(key, decoded(text.substr(equals + 2, end - equals - 2)))
               .second) {
        fail("attribute " + key + " twice");
      }
      i = end + 1;
    }
    // Taken before the move below: ownership goes to the root or the parent, but the element stays
    // where it is on the heap, so raw remains good.
    xml_element_t* raw = element.get();
    if (open.empty()) {
      if (root) fail("a second root");
      root = std::move(element);
    } else {
      open.back()->children.push_back(std::move(element));
    }
    // An element ended by /> is never entered, so no close tag is expected for it.
    if (!closed) open.push_back(raw);
  }
  if (!open.empty()) throw std::runtime_error("xml: <" + open.back()->name + "> left open");
  if (!root) throw std::runtime_error("xml: no root element");
  return root;
}

}  // namespace railroad::testing
