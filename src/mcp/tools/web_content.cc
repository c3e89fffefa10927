// The web tools' sanitiser, Markdown converter, truncation and wrapper.
#include "mcp/tools/web_content.h"

#include <arpa/inet.h>
#include <gumbo.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <string>

#include "base/http/internal_address.h"
#include "base/quote.h"
#include "base/strings.h"

namespace velmora::tools {

namespace {

// The allow-list: the usual user-content set plus structure, headings,
// blocks, lists, tables, inline, media and containers.
constexpr std::string_view kAllowedElements[] = {
    "article", "section", "nav", "main",   "header",     "footer",  "aside", "h1",         "h2",
    "h3",      "h4",      "h5",  "h6",     "p",          "br",      "hr",    "blockquote", "pre",
    "code",    "ul",      "ol",  "li",     "dl",         "dt",      "dd",    "table",      "thead",
    "tbody",   "tfoot",   "tr",  "th",     "td",         "caption", "a",     "strong",     "em",
    "b",       "i",       "u",   "s",      "del",        "ins",     "sub",   "sup",        "small",
    "mark",    "abbr",    "img", "figure", "figcaption", "div",     "span"};

// Dropped together with everything inside them.
constexpr std::string_view kDroppedWithContent[] = {"script", "style",  "noscript", "template",
                                                    "iframe", "object", "embed",    "svg",
                                                    "math",   "head",   "title",    "textarea"};

// Only `br`, `hr` and `img` from this list are also allowed elements, and Sanitize consults it
// just for elements it keeps, so the other names have no effect there.
constexpr std::string_view kVoid[] = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                      "input", "link", "meta", "param", "source", "track", "wbr"};

// Taking the array by reference lets N be deduced, so the scan covers the whole table however long
// it grows. The match is exact, so callers must pass lower-case names, as TagName returns them.
template <size_t N>
bool In(const std::string_view (&set)[N], std::string_view v) {
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

// Gumbo has an enum value and a lower-case name for the tags it knows. For others the name has to
// be cut out of the source text: `<Custom a=1>` yields `Custom`, lowered to `custom`, so both
// kinds compare the same way.
std::string TagName(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  // The call below shrinks the piece in place to the bare name, so it works on a copy and leaves
  // the const element alone.
  GumboStringPiece p = el.original_tag;
  gumbo_tag_from_original_text(&p);
  return base::ToLowerASCII(std::string_view(p.data, p.length));
}

// Gumbo has already decoded entities, so the text must be encoded again or it would turn into
// markup at the next parse. The source `&lt;b&gt;` arrives here as `<b>` and leaves as
// `&lt;b&gt;`. Each input character is handled once, so the ampersands written here are not
// escaped a second time.
std::string EscapeText(std::string_view s, bool attribute) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        // Attribute values are written between double quotes, so a bare quote would end the value
        // early. In text it is harmless to the syntax and goes through the default case unchanged.
        if (attribute) {
          out += "&#34;";
          break;
        }
        [[fallthrough]];
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Links and images keep only schemes that cannot run code.
bool SafeURL(std::string_view url) {
  // Trimming and lowering come first so that ` JavaScript:x` is compared as `javascript`.
  std::string u = base::ToLowerASCII(base::TrimSpace(url));
  size_t colon = u.find(':');
  // A colon after the first `/`, `?` or `#` belongs to the path, query or fragment, not to a
  // scheme. In `/a:b` the boundary is at 0 and the colon at 2, so it counts as relative. In
  // `javascript:alert(1)` the colon is at 10 with no boundary, so the scheme is tested and
  // refused.
  size_t boundary = u.find_first_of("/?#");
  if (colon == std::string::npos || (boundary != std::string::npos && boundary < colon)) {
    return true;  // relative
  }
  std::string scheme = u.substr(0, colon);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Walks the tree depth first and appends to one shared string, recursing once per level. An
// element is either skipped with its subtree, unwrapped so that just its children are written, or
// written with a filtered start tag.
void Sanitize(const GumboNode* node, std::string& out) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      out += EscapeText(node->v.text.text, false);
      return;
    case GUMBO_NODE_DOCUMENT:
      for (unsigned i = 0; i < node->v.document.children.length; ++i) {
        Sanitize(static_cast<const GumboNode*>(node->v.document.children.data[i]), out);
      }
      return;
    case GUMBO_NODE_ELEMENT:
    // A template node also keeps its data in `v.element`, so it can share the path below, where
    // its tag name is on the drop list.
    case GUMBO_NODE_TEMPLATE:
      break;
    default:
      return;  // comments
  }
  const GumboElement& el = node->v.element;
  const std::string tag = TagName(el);
  // Returning before any output or recursion is what removes the content too, since the children
  // are never visited.
  if (In(kDroppedWithContent, tag)) return;
  const bool keep = In(kAllowedElements, tag);
  if (keep) {
    out += "<" + tag;
    for (unsigned i = 0; i < el.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      std::string name = base::ToLowerASCII(a->name);
      bool allowed = (tag == "a" && name == "href") ||
                     (tag == "img" && (name == "src" || name == "alt" || name == "title"));
      if (!allowed) continue;
      // A refused address costs the element its attribute, not its place: `<a href="data:x">c</a>`
      // becomes `<a>c</a>` and the link text survives.
      if ((name == "href" || name == "src") && !SafeURL(a->value)) continue;
      out += " " + name + "=\"" + EscapeText(a->value, true) + "\"";
    }
    out += ">";
    // Void elements take no end tag; a written `</br>` would be parsed as a second line break.
    if (In(kVoid, tag)) return;
  }
  for (unsigned i = 0; i < el.children.length; ++i) {
    Sanitize(static_cast<const GumboNode*>(el.children.data[i]), out);
  }
  if (keep) out += "</" + tag + ">";
}

// Markdown writer over a gumbo tree.
class Markdown {
 public:
  std::string Take() {
    std::string s = base::Trimmed(out_);
    return s;
  }
  // Each branch appends to `out_` and goes through children(), which calls back here for every
  // child. Nodes of other kinds, such as comments, write nothing.
  void Node(const GumboNode* n) {
    if (n->type == GUMBO_NODE_DOCUMENT) {
      children(n->v.document.children);
      return;
    }
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
        n->type == GUMBO_NODE_CDATA) {
      text(n->v.text.text);
      return;
    }
    if (n->type != GUMBO_NODE_ELEMENT) return;
    const GumboElement& el = n->v.element;
    const std::string tag = TagName(el);
    // The digit test keeps `hr`, also two characters long, out of this branch. For `h3` the
    // subtraction gives 3, hence three hash marks.
    if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
      block();
      out_ += std::string(tag[1] - '0', '#') + " ";
      children(el.children);
      block();
    } else if (tag == "p" || tag == "div" || tag == "section" || tag == "article" ||
               tag == "main" || tag == "header" || tag == "footer" || tag == "nav" ||
               tag == "figure" || tag == "figcaption" || tag == "table" || tag == "dl") {
      block();
      children(el.children);
      block();
    } else if (tag == "br") {
      // Two blanks before a newline are Markdown's hard line break. The indent keeps the next line
      // inside the current list item or quote.
      out_ += "  \n" + indent_;
    } else if (tag == "hr") {
      block();
      out_ += "* * *";
      block();
    } else if (tag == "strong" || tag == "b") {
      wrap("**", el);
    } else if (tag == "em" || tag == "i") {
      wrap("_", el);
    } else if (tag == "del" || tag == "s") {
      wrap("~~", el);
    } else if (tag == "code" && !in_pre_) {
      // Inside `pre` this branch is not taken, because backticks within a fence would show up as
      // literal characters.
      wrap("`", el);
    } else if (tag == "pre") {
      block();
      out_ += "```\n";
      in_pre_ = true;
      children(el.children);
      in_pre_ = false;
      // The closing fence needs a line of its own, so a newline is added when the content did not
      // end with one.
      if (!out_.empty() && out_.back() != '\n') out_ += "\n";
      out_ += "```";
      block();
    } else if (tag == "a") {
      // The sanitiser may have removed the address. The link then becomes `[text]` with no target.
      const GumboAttribute* href = gumbo_get_attribute(&el.attributes, "href");
      out_ += "[";
      children(el.children);
      out_ += "]";
      if (href != nullptr) out_ += std::string("(") + href->value + ")";
    } else if (tag == "img") {
      const GumboAttribute* src = gumbo_get_attribute(&el.attributes, "src");
      const GumboAttribute* alt = gumbo_get_attribute(&el.attributes, "alt");
      if (src != nullptr) {
        out_ += std::string("![") + (alt ? alt->value : "") + "](" + src->value + ")";
      }
    } else if (tag == "ul" || tag == "ol") {
      block();
      int number = 1;
      for (unsigned i = 0; i < el.children.length; ++i) {
        const auto* c = static_cast<const GumboNode*>(el.children.data[i]);
        // Skips the white space between items, which would otherwise leave stray blanks. Numbering
        // counts `li` elements alone and starts at 1 for each list.
        if (c->type != GUMBO_NODE_ELEMENT || c->v.element.tag != GUMBO_TAG_LI) continue;
        std::string marker = tag == "ol" ? std::to_string(number++) + ". " : "- ";
        if (!out_.empty() && out_.back() != '\n') out_ += "\n" + indent_;
        out_ += marker;
        std::string saved = indent_;
        // Continuation lines must line up with the item's text, so the indent grows by the
        // marker's width: 2 for `- `, 4 for `10. `. The saved value is put back after the item,
        // which lets lists nest.
        indent_ += std::string(marker.size(), ' ');
        children(c->v.element.children);
        indent_ = saved;
      }
      block();
    } else if (tag == "blockquote") {
      block();
      std::string saved = indent_;
      indent_ += "> ";
      // The prefix in `indent_` serves the lines that follow; block() has already written the old
      // indent, so the first line gets its mark here.
      out_ += "> ";
      children(el.children);
      indent_ = saved;
      block();
    } else if (tag == "tr") {
      if (!out_.empty() && out_.back() != '\n') out_ += "\n" + indent_;
      out_ += "|";
      for (unsigned i = 0; i < el.children.length; ++i) {
        const auto* c = static_cast<const GumboNode*>(el.children.data[i]);
        if (c->type != GUMBO_NODE_ELEMENT) continue;
        out_ += " ";
        children(c->v.element.children);
        out_ += " |";
      }
    } else {
      children(el.children);
    }
  }

 private:
  void children(const GumboVector& v) {
    for (unsigned i = 0; i < v.length; ++i) Node(static_cast<const GumboNode*>(v.data[i]));
  }
  void wrap(const char* mark, const GumboElement& el) {
    out_ += mark;
    children(el.children);
    out_ += mark;
  }
  // Trailing blanks and newlines are stripped before one blank line is added, so calls in a row do
  // not pile up, as when a heading's end meets a paragraph's start. Empty output stays empty,
  // which keeps the document from starting with blank lines.
  void block() {
    while (!out_.empty() && (out_.back() == ' ' || out_.back() == '\n')) out_.pop_back();
    if (!out_.empty()) out_ += "\n\n" + indent_;
  }
  void text(std::string_view t) {
    if (in_pre_) {
      out_ += t;
      return;
    }
    // Runs of white space collapse to one blank, as a browser shows them.
    for (char c : t) {
      bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f';
      if (space) {
        // The last character of `out_` is the only memory of earlier white space, so a run is
        // collapsed even when it spans several nodes.
        if (!out_.empty() && out_.back() != ' ' && out_.back() != '\n') out_ += ' ';
        continue;
      }
      // Page text must not be read as markup, so `a_b` is written as `a\_b`.
      if (c == '*' || c == '_' || c == '`' || c == '[' || c == ']' || c == '\\') out_ += '\\';
      out_ += c;
    }
  }

  std::string out_;
  // Prefix for the lines begun inside the current list item or quote. Whoever extends it must
  // restore it after its children.
  std::string indent_;
  bool in_pre_ = false;
};

}  // namespace

// The tree's nodes refer to the input for unknown tag names, so `html` must stay alive until the
// tree is destroyed. The result holds its own copy of all text.
std::string SanitizeHTML(std::string_view html) {
  GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::string out;
  Sanitize(doc->document, out);
  gumbo_destroy_output(&kGumboDefaultOptions, doc);
  return out;
}

std::string HTMLToMarkdown(std::string_view html) {
  GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  Markdown md;
  md.Node(doc->document);
  gumbo_destroy_output(&kGumboDefaultOptions, doc);
  return md.Take();
}

std::string ProcessContent(std::string_view body, std::string_view content_type) {
  std::string ct = base::ToLowerASCII(content_type);
  auto has = [&](std::string_view s) { return ct.find(s) != std::string::npos; };
  if (has("text/markdown") || has("text/x-markdown")) return std::string(body);
  if (has("text/html") || has("application/xhtml")) return HTMLToMarkdown(SanitizeHTML(body));
  // Declared plain text and JSON return before the sniffing below, so a JSON string containing
  // `<html>` is left alone.
  if (has("text/plain") || has("application/json")) return std::string(body);
  // The sniff is case-sensitive: `<!DOCTYPE html><p>x</p>` is converted, while the same text with
  // a lower-case `<!doctype` is passed on unchanged.
  if (body.find("<html") != std::string_view::npos ||
      body.find("<HTML") != std::string_view::npos ||
      body.find("<!DOCTYPE") != std::string_view::npos) {
    return HTMLToMarkdown(SanitizeHTML(body));
  }
  return std::string(body);
}

std::string TruncateContent(std::string_view text, int64_t limit) {
  if (limit <= 0) limit = 102400;
  const size_t lim = static_cast<size_t>(limit);
  if (text.size() <= lim) return std::string(text);
  size_t cut = lim;
  size_t nl = text.substr(0, lim).rfind('\n');
  // With the default limit of 102400, a newline at 90000 lies past 51200 and becomes the cut. One
  // at 10 would throw away nearly everything, so the cut stays at 102400. The notice is added on
  // top of the limit.
  if (nl != std::string_view::npos && nl > lim / 2) cut = nl;
  return std::string(text.substr(0, cut)) + "\n\n[Content truncated \xE2\x80\x94 showing first " +
         std::to_string(lim / 1024) + "KB]";
}

std::string WrapExternalContent(std::string_view content, std::string_view source,
                                std::string_view type) {
  return "<external-content source=" + base::Quote(source) + " type=" + base::Quote(type) + ">\n" +
         std::string(content) + "\n</external-content>";
}

bool IsInternalAddress(const sockaddr* addr) { return http::IsInternalAddress(addr); }

}  // namespace velmora::tools
