/*
 * Renders tables for pretty output and measures how many terminal columns text takes. DisplayWidth
 * walks a string, skips ESC [ sequences, decodes UTF-8 and sums per-character widths, which it
 * looks up by binary search in sorted range tables. TableFormatter collects rows and splits each
 * cell at line feeds. It then sizes each column to its widest line and draws bordered rows, each
 * as tall as its tallest cell.
 */
#include "io/output/table.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "io/output/errors.hpp"

namespace lumora::io::output {
namespace {

struct Range {
  char32_t first, last;
};

// East Asian Wide and Fullwidth code points (Unicode 15 EastAsianWidth.txt, W and F), with the
// emoji blocks taken whole: Hangul Jamo, CJK, Kana, Hangul syllables, fullwidth forms, emoji.
constexpr std::array<Range, 54> wideRanges = {{
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F5},   {0x26FA, 0x26FD},
    {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274E},   {0x2753, 0x2757},
    {0x2795, 0x2797},   {0x27B0, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1FAFF}, {0x20000, 0x3FFFD},
}};

// Combining marks, zero-width spaces and joiners, variation selectors.
constexpr std::array<Range, 8> zeroWidthRanges = {{
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x200B, 0x200F},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
}};

// Needs the ranges sorted by first and not overlapping. upper_bound finds the first range that
// starts after c, so the range before it is the only candidate. A c that falls between two ranges
// lies beyond that candidate's last and yields false.
template <std::size_t N>
bool inRanges(const std::array<Range, N>& ranges, char32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

int charWidth(char32_t c) {
  // C0 controls, and DEL through the end of the C1 block, take no column.
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if (inRanges(zeroWidthRanges, c)) return 0;
  return inRanges(wideRanges, c) ? 2 : 1;
}

// Decodes one UTF-8 character at text[i]; gives its length, 0 when the bytes are not valid UTF-8.
std::size_t decodeUTF8(std::string_view text, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  // The lead byte gives the length and its payload bits. A continuation byte or any other invalid
  // lead byte fails here.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range, and surrogates. For example, C3 A9
  // gives 0x03 << 6 | 0x29 = 0xE9 and passes, while C0 80 gives 0, below min 0x80, and fails.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return len;
}

// Length of a terminal control sequence (ESC [ parameters final-byte) at text[i], else 0.
std::size_t controlSequenceLength(std::string_view text, std::size_t i) {
  // Parameter and intermediate bytes (0x20 to 0x3F) continue the sequence, and the first byte in
  // 0x40 to 0x7E ends it, so "\x1b[31m" gives 5. An unterminated or malformed sequence returns 0;
  // the ESC then counts as a zero-width control and the rest as ordinary characters.
  if (text[i] != '\x1b' || i + 1 >= text.size() || text[i + 1] != '[') return 0;
  for (std::size_t k = i + 2; k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    if (b >= 0x40 && b <= 0x7E) return k - i + 1;
    if (b < 0x20 || b > 0x3F) return 0;
  }
  return 0;
}

// Always gives at least one line: "" gives {""}, and "a\n" gives {"a", ""}.
std::vector<std::string_view> splitLines(std::string_view cell) {
  std::vector<std::string_view> lines;
  for (std::size_t from = 0;;) {
    const std::size_t lf = cell.find('\n', from);
    if (lf == std::string_view::npos) {
      lines.push_back(cell.substr(from));
      return lines;
    }
    lines.push_back(cell.substr(from, lf - from));
    from = lf + 1;
  }
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t esc = controlSequenceLength(text, i)) {
      i += esc;
      continue;
    }
    char32_t c;
    if (std::size_t len = decodeUTF8(text, i, c)) {
      width += static_cast<std::size_t>(charWidth(c));
      i += len;
    } else {
      width += 1;  // a stray byte shows as one replacement character
      i += 1;
    }
  }
  return width;
}

void TableFormatter::Append(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

Result<std::string> TableFormatter::Format(output::Format f) {
  if (rows_.empty()) return ErrEmptyTable;
  if (f != PrettyFormat) return ErrUnsupportedFormat;

  std::size_t columns = 0;
  // Rows may differ in length; shorter rows get empty cells up to the widest row's column count.
  for (const auto& row : rows_) columns = std::max(columns, row.size());
  std::vector<std::vector<std::vector<std::string_view>>> cells(rows_.size());
  std::vector<std::size_t> widths(columns, 0);
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    cells[r].resize(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      cells[r][c] = c < rows_[r].size() ? splitLines(rows_[r][c]) : std::vector<std::string_view>{""};
      for (auto line : cells[r][c]) widths[c] = std::max(widths[c], DisplayWidth(line));
    }
  }

  std::string border = "+";
  // Widths {3, 5} give "+-----+-------+", leaving one space of padding on each side of a cell.
  for (std::size_t w : widths) border.append(w + 2, '-').append("+");
  border += '\n';

  std::string out = border;
  for (const auto& row : cells) {
    std::size_t height = 0;
    // A row is as tall as its cell with the most lines; shorter cells print blank lines below
    // their text.
    for (const auto& cell : row) height = std::max(height, cell.size());
    for (std::size_t line = 0; line < height; ++line) {
      for (std::size_t c = 0; c < columns; ++c) {
        const std::string_view text = line < row[c].size() ? row[c][line] : std::string_view{};
        // widths[c] is the largest width of any line in the column, so the subtraction cannot
        // underflow.
        out.append("| ").append(text).append(widths[c] - DisplayWidth(text), ' ').append(" ");
      }
      out += "|\n";
    }
  }
  out += border;
  out_ += out;
  std::string unread = std::move(out_);
  out_.clear();
  return unread;
}

}  // namespace lumora::io::output
