// Quilvex, the data repeater: receives the measuring system's data lines on its link and
// stores them as current-block files and daily archives; the first instance also serves the
// pipe on which the communication service asks for its state and sets its time correction.
//
// Threads: the link reader runs ProcessReceived and everything of the store; the pipe server
// thread answers DataDispatch. They share DataConfig without a lock (it is written before
// either runs), except time_correction, which the pipe can change while the reader uses it,
// and state, which the start may lower after the pipe server has begun to answer.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "Source/PIPES.h"

constexpr int kDataPathSize = 260;
constexpr int kDataPortSize = 30;  // a Port value: up to 29 characters

constexpr const char* kDataServicePipe = "\\\\.\\pipe\\KOMM_TO_DATA";  // we serve it
constexpr const char* kKommPipe = "\\\\.\\pipe\\DATA_TO_KOMM";         // the communication service's
constexpr const char* kMeasureKey = "SYSTEM\\CurrentControlSet\\Services\\Vandor\\Parameters";

// Settings of the running service.
struct DataConfig {
  uint32_t second_instance = 0;                 // SecondDataService non-zero
  char port[kDataPortSize + 8] = "";            // link address as opened
  uint32_t baud = 0;                            // BaudRate, 0 for TCP
  char averaged_path[kDataPathSize] = "";       // AveragedDataPath, expanded
  char instantaneous_path[kDataPathSize] = "";  // InstantaneousDataPath
  char averaged_file[kDataPathSize] = "";       // AveragedDataFile ("%s" = station id)
  char instantaneous_file[kDataPathSize] = "";  // InstantaneousDataFile
  std::atomic<uint32_t> time_correction{0};     // 0 none, 1 PC time, 2 minute, 3 both
  uint32_t max_time_diff = 15;                  // seconds
  uint32_t extended_date = 0;                   // archive names with the year
  uint32_t file_switching_offset = 0;           // seconds
  std::atomic<uint32_t> state{1};               // 1 normal, 2 restricted
};
extern DataConfig g_data;

// ---- Start, settings and pipe commands.

// The service's texts by the system's language: 2 service name, 3 normal, 4 restricted.
const char* DataText(int id);
// The file name after the path's last '\' (or '/') without its 3-character extension; a name
// without an extension is taken whole. 1 / 0 for a path of 4 characters or less.
int ExeBaseName(char* out, size_t size, const char* path);
// The registry key "SYSTEM\CurrentControlSet\Services\<name>\Parameters" of a program path.
void DataServiceKey(const char* program, char* key, size_t size);
// A host part written as four decimal numbers is printed again without leading zeros, so that
// no part reads as octal; other addresses stay as they are.
void DataNormalizeAddress(char* address, size_t size);
// Reads every setting (the registry base key is the service's); the link address from the
// start parameters when they are given.
void DataReadSettings(const char* parameters);
// Sets the program's hooks in service_hooks (Source/HOOKS.h): the start, stop, pause and
// continue, the error events, the pipe requests and the link's lines. Defined by the
// program's hooks.cpp, which only the program links; main calls it first.
void DataInstallHooks();
// The start hook's work: settings, link, pipe. 0 running, 2 restricted, 1 failed.
uint16_t DataServiceInit(const char* parameters);
// The port of interface n (below 0: n1, or n2 for the second instance) from the measuring
// service's key, also written into text after "127.0.0.1:". Where none is stored, the
// measuring service's default 55000 + n; a stored one no socket can have (0, above 65535)
// is replaced by that default with a warning event (once for each value found).
int DataReadProtocolPort(char* text, int n);
// Answers one request of the pipe KOMM_TO_DATA.
int DataDispatch(const char* text, uint32_t length, const PipeRecord* request, PipeRecord* reply);
// Requests with receiver AddrData.
void DataServiceCommand(const PipeRecord* request, PipeRecord* reply);
// The service's own failures: an error event of module "Quilvex" with the given line.
void DataReport(uint32_t line, uint32_t code);

// PipeTransact as this service needs it: every receiver, AddrHost too, goes through the pipe.
// 1 done, 0 failed (reply status StatusTimeout). timeout_ms 0: 4 ms per character + 5600 ms.
int DataPipeTransact(const char* text, uint32_t length, PipeRecord* request, PipeRecord* reply,
                     const char* pipe_name, uint32_t timeout_ms);

// ---- The store (the link reader's side).

// HostFrame receipts by parser state 0..7.
struct FrameReceipt {
  uint8_t bytes[4];
  uint8_t length;
};
extern const FrameReceipt kFrameReceipts[8];
// The check character of a frame whose bytes from start to end byte are given.
uint8_t FrameCheck(const uint8_t* bytes, size_t count);

// The parser's HostFrame state (initially 2).
uint32_t DataFrameState();
// Writes the receipt of the current state to the link.
void DataWriteReceipt();
// Consumes what the link delivered into the buffer (frames, then CR LF lines).
void DataProcessReceived(int32_t buffer_id);
// The link is between connections: what is left of a line from the old one is not joined to
// the next one's first line.
void DataLinkInterrupted();
// Stores one line (NUL-terminated; it may be rewritten in place, never lengthened).
void HandleLine(char* line);
// 0 header handled or no header, 1 header without usable time.
int ParseBlockHeader(char* line);
// Creates the base folders of the block's month folder; 0 / 1.
int ArchiveFolder();
// Appends the line (length bytes, CR LF included) to the daily archive; bytes written.
uint32_t ArchiveAppend(const char* line, uint32_t length);
// YYYYMM of a time.
void MonthText(char* out, const struct tm* time, size_t size);
// Reports a new block of that kind to the host through the communication service.
void SendNewData(char kind);

// State of the store for tests.
char DataBlockKind();
const char* DataStationId();
int64_t DataBlockTime();  // the header's time as seconds since 1970 without zone
uint32_t DataAverageBytesPerHour();
// The store looks once a second whether its open files were removed or replaced under their
// names (then it opens them anew); this makes the next append look at once (tests).
void DataStoreCheckFilesNow();
// Makes every failing destination due for its next try at once (tests: blocks far apart).
void DataStoreRetryNow();
// Closes the files the store keeps open (at the end of the service).
void DataStoreClose();
// True while the archive, the current-block file or the dump file cannot be written.
bool DataStoreFailing();
// Keeps the block the lines belong to (kind, time, station, the current-block files' header
// times) in `path`, saved whenever a header changes it, so that a restarted service stores
// the rest of an interrupted block in that block's archive. Loads what an earlier run saved
// there; true when a block was taken up; a damaged one is told in a warning event. Beside it
// (the name with ".line" for ".block") it keeps what the link holds of an unfinished line
// before the chunk is acknowledged: after a restart that goes to the dump file, with the
// next connection's first line unless that is a block header. Null or empty: nothing is
// kept (tests).
bool DataStoreKeepBlockIn(const char* path);
// Forgets all parser and store state (block, station, statistic, frame state 2).
void DataStoreReset();
// Where receipts go (null: the link).
void DataSetReceiptWriter(void (*write)(const uint8_t* bytes, size_t length));
// The clock the store reads as "now" (null: the real clock).
void DataSetClock(time_t (*now)());
// The data-rate statistic: adds one line of bytes at now.
void DataStatisticAdd(time_t now, uint32_t bytes);
