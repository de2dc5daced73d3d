// The command language's vocabulary: token numbers and the keyword table with its
// abbreviation rule.
#pragma once
#include <cstdint>

// Tokens handed from the lexer to the parser. Characters are their own tokens; 0 ends the
// statement's input.
enum Token : int {
  TOK_END_OF_INPUT = 0,
  TOK_RESTART = 257,  // the statement must be parsed again from its start
  KW_END = 258, KW_STOP, KW_START, KW_CONTINUE, KW_RESET, KW_SERVICE, KW_RESTART,
  KW_SYNCHRONIZE = 265, KW_SCHEDULEMODE, KW_NORMALMODE,
  KW_SAVE = 268, KW_RECALL, KW_DELETE, KW_CATALOG, KW_SAVE2 = 272,
  KW_CREATE = 275, KW_RENAME, KW_ERASE, KW_EXCEPTIONS, KW_DEFPARAM,
  KW_PORTS = 280, KW_STATUS, KW_VARIABLES,
  KW_HEIGHT = 283, KW_HIGHESTFREQUENCY, KW_SPECTRA, KW_POWER, KW_RADIAL, KW_TIMESERIES,
  KW_REFLECTIVITY = 289, KW_INVERSIONHEIGHT, KW_VECTORIAL, KW_VELOCITY, KW_DIRECTION, KW_SIGMA,
  KW_PHISIGMA = 295, KW_TIMESHEARING, KW_SHEARING, KW_DIFFUSION, KW_PLAUSIBILITY,
  KW_TEMPERATURE = 300, KW_POTRASSTEMP, KW_AVAILABILITY, KW_SIGNALNOISERATIO, KW_RATIO,
  KW_COMPONENT = 305, KW_INSTANTANEOUS = 306,
  // Quantity codes substituted after `instantaneous`.
  Q_INST_HEIGHT = 307, Q_INST_SPECTRA, Q_INST_POWER, Q_INST_TIMESERIES, Q_INST_RADIAL,
  Q_INST_REFLECTIVITY = 312, Q_INST_INVERSIONHEIGHT, Q_INST_PLAUSIBILITY, Q_INST_SNR = 315,
  KW_N0 = 316, KW_N1, KW_N2, KW_N3, KW_N4, KW_N5, KW_N6 = 322,
  KW_A1 = 323, KW_A2, KW_A3, KW_A4, KW_A5, KW_AR = 328, KW_U, KW_V, KW_W = 331,
  KW_MINHEIGHT = 332, KW_MAXHEIGHT, KW_STEP, KW_NOISE, KW_TRANSMITFREQU, KW_AVERAGETIME,
  KW_VOLUME = 338, KW_RANGE, KW_AZIMUTH, KW_AZOFFSET, KW_DISTANCE, KW_FIXEDECHO, KW_LABEL,
  KW_PROMPT = 345, KW_BASIS = 346,
  KW_ABSSIGNIFICANCE = 347, KW_RELSIGNIFICANCE, KW_SNTHRESHOLD, KW_INTRATIO, KW_TOLFAULTED,
  KW_INCLNOISE = 352, KW_HEARTBEAT, KW_SUPPORTMESS, KW_SEND2HOST, KW_SUPPORT2HOSTS = 356,
  KW_SET = 357, KW_TIMEZONE, KW_PORTNR, KW_DCSCHEME,
  KW_T7188 = 361, KW_T7387, KW_T7388, KW_T7306, KW_T7488 = 365,
  KW_UTC = 366, KW_GMT, KW_MEZ, KW_MESZ, KW_ON = 370, KW_OFF, KW_LOWER, KW_CENTER, KW_UPPER,
  KW_AUTO = 375,
  TOK_NUMBER = 376,
  TOK_WORD = 377,
  KW_ACKNOWLEDGE = 378,
};

// Row flags.
enum : uint16_t {
  KWF_NO_COMPETITOR = 1,  // does not count against another word's abbreviation
  KWF_FULL_ONLY = 2,      // must be typed in full
  KWF_NEVER = 4,          // never matched from input
};

struct KeywordRow {
  const char* word;
  uint16_t token;
  uint16_t flags;
};

constexpr int kKeywordCount = 109;
extern KeywordRow KeywordTable[kKeywordCount];

// Sorts the table by its words, compared case-insensitively (done at every session start).
void KeywordTableSort();
// The row a typed word stands for (exact, or an unambiguous abbreviation), or null.
const KeywordRow* KeywordLookup(const char* text);
// The word of a token (first row with it), or null; for messages and tests.
const char* KeywordWord(int token);
