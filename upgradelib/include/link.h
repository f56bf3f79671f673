// Library-wide settings and callbacks, the port, and the handshake.
#pragma once

#include <cstdint>
#include <string>

#include "types.h"

constexpr char kHandshakeBanner[] = "@ZUN PROTOCOL 3.0+";  // 18 characters, sent without NUL
constexpr int kHandshakeBannerLength = 18;
constexpr int kHandshakeAttempts = 200;

const char* GetLibraryVersion();  // "3.0.0e"
void SetLogCallback(LogCallback callback);
// Byte counts of every transfer and dump phase, beside their percentages.
void SetDataProgressCallback(DataProgressCallback callback);
void SetProtocolVersion(uint32_t version);
uint32_t GetLibraryProtocolVersion();
void SetSlaveTarget(int32_t slave);
int32_t GetSlaveTarget();
// Where the LZMA streams of 3.0 transfers are kept, so that processes sending
// the same bytes (several ports, box after box) compress them once; empty (the
// default) keeps nothing; DefaultTransferCacheDirectory() is the usual place.
void SetTransferCacheDirectory(const std::string& dir);
// $XDG_CACHE_HOME/stbupgrade/lzma, else ~/.cache/stbupgrade/lzma.
std::string DefaultTransferCacheDirectory();

// 0 or 2 "Can not connect serial port!"; the reason is in LastOpenPortError().
UpgradeStatus OpenPort(int portNumber, uint32_t baud, int parity, int stopBits);
UpgradeStatus OpenPort(const std::string& device, uint32_t baud, int parity, int stopBits);
UpgradeStatus ClosePort();
const std::string& LastOpenPortError();
// The device COM port n opens: /dev/ttyS{n-1}.
std::string PortDevicePath(int portNumber);
// Sleeps on the library's clock (a virtual one in tests).
void WaitMs(uint32_t ms);
// Why I/O on the port stopped working (device unplugged, hung up), naming the
// device; empty while it works. Survives ClosePort.
std::string LastPortIoError();
// Wakes and fails every wait of the port (used to stop a stuck worker).
void AbortPort();
// Ends every wait of the port once the box has sent nothing for limitMs (0:
// wait as long as each operation says). Nothing is sent to the box: this only
// stops the waiting, for a burn that must not be interrupted.
void SetLineSilenceLimit(uint32_t limitMs);
// True when the silence limit ended a wait since it was set.
bool LineWentSilent();
// The library's millisecond tick (a virtual clock in tests); wraps at 2^32.
uint32_t LibraryTickMs();

// 0 with version 0x20 or 0x30; 6 on cancel; 7 when no box answered.
UpgradeStatus Handshake(int& version, ProgressCallback progress, CancelCallback cancel);
