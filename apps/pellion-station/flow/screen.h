// Station screen messages: the one place that turns what the fill paths and
// the station flow are doing into station records, and errors into the
// sentences staff read. Also starts and stops the station server that every
// publisher reaches through stationUI(); with no server running, every
// publisher does nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "binding/client.h"
#include "classify/classify.h"
#include "station/records.h"
#include "station/server.h"

namespace agent {

inline constexpr int kDefaultUIPort = 8478;
inline constexpr base::Duration kOutOfOrderShown = std::chrono::seconds(6);
inline constexpr base::Duration kExpiredShown = std::chrono::seconds(5);

// The running station server, or the absent one.
station::Server stationUI();
// Makes s the process-wide server (startStationUI does this; tests too).
void setStationUI(station::Server s);
// Waits at most d for the first start of a station server; true once one has
// started.
bool waitStationScreenReady(base::Duration d);

struct StationUIOptions {
  int port = 0;  // below 1: 8478
  std::string version;
  std::string station;
  std::string pharmacy;
  std::string flow;
  base::Duration modeIdle{};
  std::string armBy;  // "tap" or "scan"
  station::Settings settings;
};

// "127.0.0.1:<port>", 8478 for a port below 1.
std::string uiListenAddress(int port);
// Creates, starts and publishes the server; an error from either step is
// returned unchanged.
base::Status startStationUI(StationUIOptions o);
// Takes the server away and closes it. Safe to call more than once.
void stopStationUI();

// The static part of the settings screen.
station::Settings stationSettings(const std::string& configPath, const std::string& endpoint, const std::string& port,
                                  int baud, bool sim, const std::string& readerHint);
// The reader's name as the settings screen shows it; notes whether a reader
// is plugged in.
std::string uiReaderName(const std::string& hint);
// The same from a given listing (the PC/SC readers, or the listing error).
std::string readerNameFrom(const base::Expected<std::vector<std::string>>& readers, const std::string& hint);
void uiControls(bool controls, bool tap);
void uiScanner(const std::string& state, const std::string& port, const std::string& message);

// Fill-side state publishers.
void uiReady();
void uiTransient(base::Duration d, station::State record);
void uiOutOfOrder();
// A zero deadline is none.
void uiFillPending(const classify::FillData& fill, bool replaced, const base::Time& deadline);
void uiLabelExpired(const classify::FillData& fill);
void uiFillCaptured(const classify::FillData& fill, const std::string& message);
void uiHeldOff(const classify::FillData& fill, station::WorkMode work);
void uiWriting(const classify::FillData& fill, const std::string& serial, const std::string& step);
void uiStopped(const std::string& state, const std::string& serial, const std::string& message,
               const std::vector<std::string>& uids, const classify::FillData& fill);
// What carries the vial's serial: a chip this station writes (blank-chip
// mode, relinks of a chip) or a pre-encoded sticker (the two-scan flow, where
// no chip is written). A refused link is worded by it; a sticker's refusal
// has Step "sticker". queuedNote, when given, replaces the queued screen's
// own sentence.
enum class linkedBy { Chip, Sticker };
void uiSubmitted(binding::Outcome outcome, std::int64_t pending, const std::string& serial,
                 const classify::FillData& fill, linkedBy by = linkedBy::Chip, const std::string& queuedNote = "");
// A pair the cloud did not take that could not be written to the queue
// either: a failed vial, not a queued one.
void uiNotSaved(const std::string& serial, const classify::FillData& fill);

// Why a fill label was not taken, by the work that holds the station.
std::string heldOffMessage(station::WorkMode work);
// The operator's text for an NFC error.
std::string uiMessage(const base::Error& err);
// The operator's text for a blank-chip fill refused because the chip on the
// reader already carries a link: nothing was written and the serial claimed
// for the fill was kept.
std::string uiLinkedChipMessage();
// The operator's text for a failed serial claim.
std::string uiClaimMessage(const base::Error& err);
// The chip UIDs an error names, left to right, at most four.
std::vector<std::string> uiChipUIDs(const std::optional<base::Error>& err);

}  // namespace agent
