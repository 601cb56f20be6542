/*
 * Reads the XML in two stages: expat's callbacks grow a tree of elements inside a Builder, then
 * convert and leaf turn that tree into a JSON value by recursion. The tree is looked at only after
 * expat has accepted the entire document, so the second stage checks property-list rules alone.
 * The first error stops the work and is handed up unchanged, with no partial value.
 */
#include "fakes/plist.h"

#include <expat.h>

#include <memory>
#include <vector>

namespace lumivar::sim {

namespace {

using json::Value;

// expat checks the XML (well-formedness, entities, encoding); what is left
// here is the property-list grammar on the element tree it reports.
struct Node {
  std::string name;
  std::string text;
  // Held by pointer so that a node keeps its address when this vector grows; Builder::open points
  // at nodes by address.
  std::vector<std::unique_ptr<Node>> children;
  std::string version;  // the plist element's attribute
  int line = 0;
};

struct Builder {
  XML_Parser parser = nullptr;
  std::unique_ptr<Node> root;
  // The path from the root to the innermost open element; it does not own the nodes, the tree
  // under root does.
  std::vector<Node*> open;
  std::string error;
};

void XMLCALL startElement(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& b = *static_cast<Builder*>(data);
  auto node = std::make_unique<Node>();
  node->name = name;
  node->line = static_cast<int>(XML_GetCurrentLineNumber(b.parser));
  // expat passes names and values alternating, ended by a null pointer, hence the step of two.
  for (int i = 0; attrs[i]; i += 2) {
    if (std::string_view(attrs[i]) == "version") node->version = attrs[i + 1];
  }
  Node* raw = node.get();
  if (b.open.empty()) {
    b.root = std::move(node);
  } else {
    b.open.back()->children.push_back(std::move(node));
  }
  b.open.push_back(raw);
}

void XMLCALL endElement(void* data, const XML_Char*) {
  // The stack cannot be empty here, as expat reports an end tag only for an element it has
  // reported as started.
  static_cast<Builder*>(data)->open.pop_back();
}

void XMLCALL characters(void* data, const XML_Char* s, int len) {
  auto& b = *static_cast<Builder*>(data);
  // expat may deliver one run of text in several calls and without a terminating zero, so each
  // piece is appended by length.
  if (!b.open.empty()) b.open.back()->text.append(s, static_cast<size_t>(len));
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

std::string at(const Node& n) { return " (line " + std::to_string(n.line) + ")"; }

Expected<Value, PlistError> convert(const Node& n);

Expected<Value, PlistError> leaf(const Node& n) {
  if (!n.children.empty()) return PlistError{"<" + n.name + "> holds elements" + at(n)};
  if (n.name == "string" || n.name == "date" || n.name == "data") return Value(n.text);
  if (n.name == "integer") {
    // Index of the first digit: "-5" is scanned from 1, and a lone "-" fails because its size is
    // not above 1.
    const size_t digits = n.text.starts_with('-') || n.text.starts_with('+') ? 1 : 0;
    if (n.text.size() <= digits ||
        n.text.find_first_not_of("0123456789", digits) != std::string::npos)
      return PlistError{"<integer> is not a whole number: \"" + n.text + "\"" + at(n)};
    // JSON numbers have no leading plus, so "+5" is stored as "5".
    return Value(json::Number{n.text.starts_with('+') ? n.text.substr(1) : n.text});
  }
  if (n.name == "real") {
    auto v = json::tryParse(n.text);
    if (!v || !v->isNumber()) return PlistError{"<real> is not a number" + at(n)};
    return *v;
  }
  if (n.name == "true" || n.name == "false") {
    if (!n.text.empty()) return PlistError{"<" + n.name + "/> must be empty" + at(n)};
    return Value(n.name == "true");
  }
  return PlistError{"unknown element <" + n.name + ">" + at(n)};
}

Expected<Value, PlistError> convert(const Node& n) {
  if (n.name == "dict") {
    if (!blank(n.text)) return PlistError{"text inside <dict>" + at(n)};
    if (n.children.size() % 2 != 0) return PlistError{"a <key> without a value" + at(n)};
    Value out = Value::object();
    for (size_t i = 0; i < n.children.size(); i += 2) {
      const Node& key = *n.children[i];
      if (key.name != "key" || !key.children.empty())
        return PlistError{"<" + key.name + "> where a <key> belongs" + at(key)};
      // Looked up before the value is converted, so the error names the line of the second key.
      if (out.find(key.text)) return PlistError{"key \"" + key.text + "\" twice" + at(key)};
      auto v = convert(*n.children[i + 1]);
      if (!v.ok()) return v;
      out.set(key.text, std::move(*v));
    }
    return out;
  }
  if (n.name == "array") {
    if (!blank(n.text)) return PlistError{"text inside <array>" + at(n)};
    json::Array out;
    for (const auto& c : n.children) {
      auto v = convert(*c);
      if (!v.ok()) return v;
      out.push_back(std::move(*v));
    }
    return Value(std::move(out));
  }
  if (n.name == "key") return PlistError{"<key> outside a <dict>" + at(n)};
  return leaf(n);
}

}  // namespace

Expected<Value, PlistError> parsePlist(std::string_view xml) {
  Builder b;
  // Frees the parser on every return path below.
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"),
                                                                 XML_ParserFree);
  if (!parser) return PlistError{"out of memory"};
  b.parser = parser.get();
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, startElement, endElement);
  XML_SetCharacterDataHandler(b.parser, characters);
  // The text goes in as one final chunk, so a document that breaks off early is an error.
  if (XML_Parse(b.parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK) {
    return PlistError{std::string(XML_ErrorString(XML_GetErrorCode(b.parser))) + " (line " +
                      std::to_string(XML_GetCurrentLineNumber(b.parser)) + ")"};
  }
  if (!b.root || b.root->name != "plist") return PlistError{"the root element is not <plist>"};
  if (b.root->version != "1.0") return PlistError{"<plist> without version=\"1.0\""};
  if (!blank(b.root->text)) return PlistError{"text inside <plist>"};
  if (b.root->children.size() != 1) return PlistError{"<plist> must hold exactly one value"};
  return convert(*b.root->children[0]);
}

}  // namespace lumivar::sim
