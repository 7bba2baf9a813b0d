/*
 * Turns a Windows error number into one line of text that callers can put inside a longer message.
 * systemReason asks the system's message tables first, falls back on the built-in Winsock table
 * when they give nothing usable, and last names the bare number, so its result is never empty.
 * Text from either table goes through oneLine, so both sources read alike. Nothing is kept between
 * calls, and the built-in table is constant.
 */
#include <pagebridge/base/result.h>
#include <windows.h>

#include <cctype>
#include <string>
#include <string_view>

#include "wide.h"

namespace pb {
namespace {

// The text views a string literal, which lives as long as the program, so the table can be
// constexpr and owns nothing.
struct SocketText {
  int code;
  std::string_view text;
};

// Winsock's standard texts, for the systems (Wine among them) whose message
// tables hold none for these codes.
constexpr SocketText kSocketTexts[] = {
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, "The file handle supplied is not valid."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014,
     "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10036, "A blocking operation is currently executing."},
    {10037, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10039, "A required address was omitted from an operation on a socket."},
    {10040,
     "A message sent on a datagram socket was larger than the internal message buffer or some other network "
     "limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {10041,
     "A protocol was specified in the socket function call that does not support the semantics of the socket "
     "type requested."},
    {10042,
     "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."},
    {10043,
     "The requested protocol has not been configured into the system, or no implementation for it exists."},
    {10044, "The support for the specified socket type does not exist in this address family."},
    {10045, "The attempted operation is not supported for the type of object referenced."},
    {10046,
     "The protocol family has not been configured into the system or no implementation for it exists."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10052,
     "The connection has been broken due to keep-alive activity detecting a failure while the operation was "
     "in "
     "progress."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055,
     "An operation on a socket could not be performed because the system lacked sufficient buffer space or "
     "because a queue was full."},
    {10056, "A connect request was made on an already connected socket."},
    {10057,
     "A request to send or receive data was disallowed because the socket is not connected and (when sending "
     "on a datagram socket using a sendto call) no address was supplied."},
    {10058,
     "A request to send or receive data was disallowed because the socket had already been shut down in that "
     "direction with a previous shutdown call."},
    {10060,
     "A connection attempt failed because the connected party did not properly respond after a period of "
     "time, or established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10064, "A socket operation failed because the destination host was down."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {10091,
     "WSAStartup cannot function at this time because the underlying system it uses to provide network "
     "services is currently unavailable."},
    {10092, "The Windows Sockets version requested is not supported."},
    {10093, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {10101, "A graceful shutdown is in progress."},
};

// The system's text as one line in the form of the other platforms' reasons:
// line ends joined by a space, the final period dropped, lower case.
std::string oneLine(std::string_view text) {
  // For example "Access is denied.\r\n" first becomes "Access is denied. ", then loses the space
  // and the period at the end, and comes out as "access is denied".
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      // Of a "\r\n" pair only the first character adds a space, since the second finds it already
      // there. Line breaks before any text add nothing.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '.')) out.pop_back();
  // "Access is denied" reads "access is denied"; a leading acronym ("WSAStartup") stays.
  if (!out.empty() && std::isupper(static_cast<unsigned char>(out[0])) &&
      !(out.size() > 1 && std::isupper(static_cast<unsigned char>(out[1])))) {
    // "A blocking operation" becomes "a blocking operation", as its second character is a space
    // and not a capital. The casts to unsigned char matter because the text is UTF-8: a byte above
    // 127 can be a negative char, which isupper and tolower do not accept.
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

}  // namespace

std::string systemReason(int err) {
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // `buffer`, hence the cast of a pointer to the pointer, and LocalFree must release it.
  // FORMAT_MESSAGE_IGNORE_INSERTS leaves placeholders such as %1 as they are, because no arguments
  // are passed to fill them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string reason;
  // `n` counts UTF-16 units without the terminating null, so the view holds the text alone.
  if (n != 0 && buffer != nullptr) reason = oneLine(windows::narrow(std::wstring_view(buffer, n)));
  if (buffer != nullptr) LocalFree(buffer);
  // Tested after the clean-up, so a system text of nothing but spaces, line ends and periods also
  // falls through to the table.
  if (!reason.empty()) return reason;
  for (const SocketText& s : kSocketTexts) {
    // The table's texts end in a period and start with a capital, so they need the same clean-up.
    // A code without a row, such as 10059, goes on to the last line and gives "error 10059".
    if (s.code == err) return oneLine(s.text);
  }
  return "error " + std::to_string(err);
}

}  // namespace pb
