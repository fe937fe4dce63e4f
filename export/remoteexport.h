// remoteexport: sends the station's new timestamped data to an FTP server. Each source with new
// lines (channel memos, communication log, station log) is appended to one remote file, CSV or
// text as the "From" options say, and the context of that server and login remembers where each
// source was left. This unit holds the steps that do not talk to the server (arguments, layout,
// remote names, what the trace may show); the transfer itself is the program's own unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "csvrecord.h"
#include "serialdebug.h"
#include "timestampedchannel.h"

namespace remoteexport {
constexpr const char* kDebugName = "module_remoteexport";
constexpr const char* kDestination = "remoteexport_%s%s";  // server, login
constexpr int kArgumentSize = 40;                          // Server, Login, Password, To
constexpr int kFromSize = 15;
constexpr int kSeparatorMax = 4;
constexpr int kCaSize = 256;  // the "Ca" path, terminated
// Room for a URL: the path parts are URL-encoded (three bytes for one), a memo's file name holds
// a cleaned channel name of up to 99 characters.
constexpr int kUrlSize = 768;
constexpr const char* kUserAgent = "libcurl-agent/1.0";
constexpr const char* kMask = "****";  // what the log and the trace show of the password
constexpr int kTraceDataMax = 80;      // bytes of one libcurl debug text put in the trace
// A server that does not connect, answer or take data for this long ends the run.
constexpr long kTimeoutSeconds = 60;
// Test-only: the same bound in seconds, read only in a sandbox (STATION_ROOT set) so that a
// test of a stalled server does not wait a minute. Never read on the board.
constexpr const char* kTimeoutVariable = "STATION_FTP_TIMEOUT";

// The file beside the context that keeps what uploads that failed partway left on the server.
constexpr const char* kPartialSuffix = ".partial";
constexpr int kPartialMax = 256;  // records read from it; one per remote file at most

// Exit codes.
constexpr int kDone = 8;
constexpr int kNoServer = 101;      // also without any argument
constexpr int kBadArguments = 101;  // "Tls" neither 0 nor 1, "Ca" unusable
constexpr int kFailed = 101;        // + libcurl's result of the failed upload
// Every source sent, but the context could not be saved: the next run would send them again.
// libcurl's own code for a local file that cannot be written.
constexpr int kContextNotSaved = kFailed + 23;  // CURLE_WRITE_ERROR
}  // namespace remoteexport

// The arguments of a run, each cut to its buffer (the line end of an @file item removed).
struct RemoteArguments {
    int port = -1;
    char server[remoteexport::kArgumentSize] = {};
    char login[remoteexport::kArgumentSize] = {};
    char password[remoteexport::kArgumentSize] = {};
    char to[remoteexport::kArgumentSize] = {};
    char from[remoteexport::kFromSize] = {};
    // "Tls=1": explicit FTPS (AUTH TLS, control and data connections protected), the server's
    // certificate and name verified against the CA file "Ca" (a station path), or against the
    // system's store when there is none.
    int tls = 0;
    char ca[remoteexport::kCaSize] = {};
};

// Decodes the arguments. 0, or -1 with errno EINVAL when there is no "Server" (or it is empty).
int RemoteReadArguments(int argc, char** argv, RemoteArguments* args);

// Decodes "Tls" and "Ca" into args->tls and args->ca (a line end of an @file item removed).
// Absent "Tls" is 0. Results: kOk; kBadTls when "Tls" is there but neither "0" nor "1";
// kCaWithoutTls when "Ca" is given without "Tls=1" (a CA given to a run that would send in clear
// is not mistaken for protection); kCaTooLong when the path does not fit in kCaSize - 1
// characters (refused rather than cut to another file). Whether the file is there is
// RemoteCheckCaFile's.
enum class RemoteTlsArguments { kOk, kBadTls, kCaWithoutTls, kCaTooLong };
RemoteTlsArguments RemoteReadTls(int argc, char** argv, RemoteArguments* args);

// Whether the CA file (a station path) can be read: 0, or -1 with errno (open's, or EISDIR when
// it is not a plain file).
int RemoteCheckCaFile(const char* ca);

// Applies the "From" options to the cursor (decimal comma, separator, layout and date form) and
// says which logs are sent. Longer than 2 characters: the 1st "0" turns the decimal comma off,
// the 2nd "0" leaves the station log out, the 3rd "0" the communication log; the characters from
// the 4th on (at most 4) are the separator, one blank when there are none. Otherwise, and for any
// other character, the defaults: comma on, both logs, one blank. The CSV layout (and its dates)
// is on when the separator is exactly "," and the comma is off.
void RemoteApplyFrom(const char* from, ExportCursor* cursor, int* stationLog, int* commLog);

// Copies text into out (size bytes) with every byte but the unreserved ones (letters, digits,
// "-", ".", "_", "~") and "/" written %XX, so that a blank, "#", "?" or "%" in a remote name
// reaches the server as it is. 0, or -1 with errno ENAMETOOLONG when it does not fit (out then
// holds what fitted).
int RemoteEncodePath(const char* text, char* out, size_t size);

// The URL base: "ftp://" + server + "/" + To, then "CSV%04X%02X" with the station number and the
// slave number in the text layout; the path URL-encoded. The credentials are not in it: libcurl
// gets them as options. 0, or -1 with errno ENAMETOOLONG.
int RemoteUrlBase(const RemoteArguments* args, int csv, int stationId, int slaveNumber, char* out,
                  size_t size);
// The base as the log shows it: "ftp://login:****@server/path" (nothing of the password).
void RemoteShownBase(const RemoteArguments* args, const char* base, char* out, size_t size);

// A source's URL: the base followed by its remote file name ("station.csv", "comm.csv", the
// cleaned channel name "." channel number ".csv" in the CSV layout; "_%04X.txt" with the source's
// identifier in the text layout), encoded. 0, or -1 with errno ENAMETOOLONG.
int RemoteSourceUrl(const char* base, int csv, const TimeStampedSource* source, ChannelInfo* info,
                    char* out, size_t size);

// Copies at most outMax bytes of data into out with each occurrence of the secret written
// "****", and a "PASS " command whole as "PASS ****" followed by its line end: what the trace
// may show of libcurl's debug texts. The number of bytes written (out is not terminated). An
// empty secret hides only the PASS command.
size_t RemoteMaskSecret(const char* data, size_t size, const char* secret, char* out,
                        size_t outMax);

// The test-only time-out of a sandbox (seconds, 1 or more), or the board's 60 s.
long RemoteTimeoutSeconds();

// What an upload that failed partway may have left on the server, kept until a run sends that
// file again: the remote file's size where this text began, the bytes of it handed over since,
// and its first line (the same text is made again only from the same first line).
struct RemotePartial {
    long long start = 0;
    long long handed = 0;
    TimeStampedLine first{};
    char url[remoteexport::kUrlSize] = {};  // without credentials
};

// A record as a line: "%llX;%llX;%lX;%X;%lX;%s\n" (start, handed, the first line's time, word
// and value, URL). 0, or -1 with errno ENAMETOOLONG.
int RemoteFormatPartial(const RemotePartial* partial, char* out, size_t size);
// Reads such a line (its line end may be missing): 0, or -1 with errno EINVAL when it is not
// one (a field out of its range, an empty URL or one too long).
int RemoteParsePartial(const char* line, RemotePartial* partial);
// The bytes of the text the server holds already, from the remote file's size now: size minus
// start when that lies within what was handed over; -1 when not (the file changed since).
long long RemotePartialHeld(const RemotePartial* partial, long long size);

// The records of a destination: "/var/nonvolatile/" + name + ".partial" ("/" made "_"), one
// line each. Reading takes the good lines (at most kPartialMax), an absent file is none: 0, or
// -1 with errno when the file is there but cannot be read. Writing replaces the file whole, or
// removes it when there is none: 0, or -1 with errno.
std::string RemotePartialPath(const char* destination);
int RemoteReadPartials(const char* destination, std::vector<RemotePartial>* partials);
int RemoteWritePartials(const char* destination, const std::vector<RemotePartial>& partials);
