// The CONTAINS tokenizer: the words and operator characters of a word
// query text. A text is cut into word areas, each ending at an operator
// character that the word rules make a terminator; the words of an area are
// extracted under the private word table (wordtab.h).
#include "codepage/wordtab.h"
#include "codepage/wordtab_int.h"
#include "runtime/cpattrib.h"

namespace dak {

namespace {

bool multibyte(const cpAttrib* attr) { return attr && (attr->flags & CP_MULTIBYTE); }

}  // namespace

int qwOperatorCode(uint8_t c) {
  switch (c) {
    case '*': return QW_TOK_STAR;
    case ')': return QW_TOK_CLOSE;
    case '(': return QW_TOK_OPEN;
    case '&': return QW_TOK_AND;
    case '|':
    case '^':
    case '!': return QW_TOK_OR;
    default: return 0;
  }
}

void qwScanInit(qwScanner* s, const uint8_t* text, uint32_t len, uint8_t flags) {
  *s = qwScanner{};
  s->start = s->pos = text;
  s->end = text + len;
  s->flags = flags;
}

void qwWordArea(qwScanner* s, const cpAttrib* attr) {
  const uint8_t* p = s->pos;
  s->opCode = 0;
  if (s->flags & QW_SEGMENTS) {
    while (p < s->end && *p) ++p;
    s->areaEnd = p;
    s->opPos = p < s->end ? p + 1 : s->end;
    if (s->opPos < s->end) s->opCode = static_cast<uint8_t>(qwOperatorCode(*s->opPos));
    return;
  }
  const uint8_t* table = nullptr;
  qwScanRules rules{};
  if (wbCurrentRules(&table, &rules)) {
    while (p < s->end) {
      const uint8_t c = *p;
      const int trail = multibyte(attr) ? attr->leadByte[c] & LB_TRAILMASK : 0;
      if (trail) {
        p += trail < s->end - p ? trail + 1 : s->end - p;
        continue;
      }
      if (rules.classes[c] == WB_TERMINATOR && qwOperatorCode(c)) {
        s->areaEnd = s->opPos = p;
        s->opCode = static_cast<uint8_t>(qwOperatorCode(c));
        return;
      }
      ++p;
    }
  }
  s->areaEnd = s->opPos = s->end;
}

int qwGetTok(qwScanner* s, uint8_t* token, const cpAttrib* attr) {
  s->wildcard = 0;
  if (!s->areaEnd) qwWordArea(s, attr);
  const uint8_t* table = nullptr;
  qwScanRules rules{};
  const bool segments = (s->flags & QW_SEGMENTS) != 0;
  if (wbCurrentRules(&table, &rules) && s->pos < s->areaEnd) {
    const int32_t r = qwScanWord(rules, s->pos, s->areaEnd, token);
    if (r >= 0) {
      s->pos += r;
      if (s->pos == s->areaEnd && s->opCode == QW_TOK_STAR) {
        s->wildcard = 1;
        s->pos = s->opPos + 1;
        s->areaEnd = nullptr;
        if (s->pos < s->end && rules.classes[*s->pos] != WB_TERMINATOR) return QW_TOK_STAR;
      }
      return QW_TOK_WORD;
    }
  }
  // No word left in the area.
  if (s->areaEnd >= s->end) {
    s->pos = s->end;
    return QW_TOK_END;
  }
  token[0] = 1;
  const int code = s->opCode;
  if (segments && !code) {
    token[1] = 0;  // the separator alone
    s->pos = s->areaEnd + 1;
  } else {
    token[1] = *s->opPos;
    s->pos = s->opPos + 1;
  }
  s->areaEnd = nullptr;
  return code;
}

}  // namespace dak
