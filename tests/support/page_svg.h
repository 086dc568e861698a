// The inline SVG plots of an HTML page taken apart, for tests of the load report: each plot's
// viewBox, its texts with their positions, the classes (colours) it draws with and those its
// legend names. It reads both the page as written and the DOM a browser dumps (which writes
// "<line ...></line>" for "<line .../>").
//
//   for (const page_svg::Svg& svg : page_svg::svgs(html)) {
//     EXPECT_EQ(page_svg::overflows(svg), std::vector<std::string>{}) << svg.id;
//     for (const std::string& cls : svg.drawnClasses) EXPECT_TRUE(svg.legendClasses.contains(cls));
//   }
#pragma once

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace page_svg {

struct Text {
  double x = 0;
  double y = 0;
  std::string anchor = "start";
  bool rotated = false;  // turned a quarter (an axis title): it runs along y
  std::string content;   // with the character references resolved
};

struct Svg {
  std::string id;
  double width = 0;  // from the viewBox
  double height = 0;
  bool fixedSize = false;  // a width or height attribute that would keep it from scaling
  std::vector<Text> texts;
  std::set<std::string> drawnClasses;   // colours used outside the legend
  std::set<std::string> legendClasses;  // colours the legend names
  std::string source;
};

// The value of attribute `name` in the opening tag `tag`, or "".
inline std::string attribute(std::string_view tag, std::string_view name) {
  std::string key = " " + std::string(name) + "=\"";
  std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return "";
  at += key.size();
  return std::string(tag.substr(at, tag.find('"', at) - at));
}

inline std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    std::size_t end = text.find(';', i);
    if (end == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    std::string_view name = text.substr(i + 1, end - i - 1);
    out += name == "lt"     ? "<"
           : name == "gt"   ? ">"
           : name == "amp"  ? "&"
           : name == "quot" ? "\""
                            : "?";
    i = end;
  }
  return out;
}

// Classes that only draw the grid and the axes, in grey, named by no legend.
inline bool isFrame(const std::string& cls) {
  return cls == "grid" || cls == "axis" || cls == "legend" || cls == "series" || cls.empty();
}

inline Svg readSvg(std::string_view source) {
  Svg svg;
  svg.source = std::string(source);
  std::string_view open = source.substr(0, source.find('>'));
  svg.id = attribute(open, "id");
  svg.fixedSize = !attribute(open, "width").empty() || !attribute(open, "height").empty();
  std::string box = attribute(open, "viewBox");
  char* end = nullptr;
  std::strtod(box.c_str(), &end);
  std::strtod(end, &end);
  svg.width = std::strtod(end, &end);
  svg.height = std::strtod(end, &end);
  std::size_t legendStart = source.find("<g class=\"legend\">");
  std::size_t legendEnd =
      legendStart == std::string_view::npos ? legendStart : source.find("</g>", legendStart);
  for (std::size_t at = source.find('<', 1); at != std::string_view::npos;
       at = source.find('<', at + 1)) {
    std::size_t close = source.find('>', at);
    std::string_view tag = source.substr(at, close - at);
    std::string name(tag.substr(1, tag.find_first_of(" >/") - 1));
    if (name == "text") {
      Text text;
      text.x = std::strtod(attribute(tag, "x").c_str(), nullptr);
      text.y = std::strtod(attribute(tag, "y").c_str(), nullptr);
      if (std::string anchor = attribute(tag, "text-anchor"); !anchor.empty()) text.anchor = anchor;
      text.rotated = attribute(tag, "transform").starts_with("rotate(-90");
      text.content = unescaped(source.substr(close + 1, source.find("</text>", close) - close - 1));
      svg.texts.push_back(text);
    } else if (name == "rect" || name == "line" || name == "polyline" || name == "path" ||
               name == "circle") {
      std::string cls = attribute(tag, "class");
      if (isFrame(cls)) continue;
      bool inLegend = legendStart != std::string_view::npos && at > legendStart && at < legendEnd;
      (inLegend ? svg.legendClasses : svg.drawnClasses).insert(cls);
    }
  }
  return svg;
}

// Every <svg>...</svg> of the page.
inline std::vector<Svg> svgs(std::string_view html) {
  std::vector<Svg> out;
  for (std::size_t at = html.find("<svg"); at != std::string_view::npos;
       at = html.find("<svg", at + 1)) {
    std::size_t end = html.find("</svg>", at);
    out.push_back(readSvg(html.substr(at, end - at)));
  }
  return out;
}

// An upper bound of the width of `content` at `fontSize` in any common sans-serif face: no
// glyph of the labels is wider than an em ("m", "W", "%"), and the others stay under 0.7 em.
inline double conservativeWidth(std::string_view content, double fontSize) {
  double ems = 0;
  for (char c : content) {
    ems += std::string_view("mwMW%@").find(c) != std::string_view::npos ? 1.0 : 0.7;
  }
  return ems * fontSize;
}

// The texts of the plot that could reach past its viewBox, each as "\"99.999%\" at x=...".
inline std::vector<std::string> overflows(const Svg& svg, double fontSize = 13) {
  std::vector<std::string> out;
  for (const Text& text : svg.texts) {
    double width = conservativeWidth(text.content, fontSize);
    // Along the text's own direction, from where its anchor puts its start.
    double along = text.rotated ? -text.y : text.x;
    double start = text.anchor == "middle" ? along - width / 2
                   : text.anchor == "end"  ? along - width
                                           : along;
    double low = start;
    double high = start + width;
    double limit = text.rotated ? 0 : svg.width;
    bool fits = text.rotated ? (-high >= 0 && -low <= svg.height && text.x - fontSize >= 0)
                             : (low >= 0 && high <= limit && text.y - fontSize >= 0 &&
                                text.y + fontSize * 0.3 <= svg.height);
    if (!fits) {
      out.push_back("\"" + text.content + "\" at x=" + std::to_string(text.x) +
                    " y=" + std::to_string(text.y) + " anchor " + text.anchor);
    }
  }
  return out;
}

}  // namespace page_svg
