/*
 * Builds the texts shown to the person at the station when a start fails, and delivers them. The
 * message functions only format: they take a path, a setting or an error and return finished text.
 * startFailure packs such a text into an error beside the log line; reportStartFailure, at the far
 * end, unpacks it, logs the one and shows the other. The newlines inside sentences are wraps set
 * by hand, so a rewording has to move them too.
 */
#include "config/messages.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/log.h"
#include "config/program.h"
#include "platform/desktop.h"

namespace agent {
// messages.h declares this extern; without that earlier declaration a namespace-scope const would
// be private to this file and users elsewhere would not link.
const std::string_view kTwoJobsMessage =
    "Corvane was asked to do two jobs at once.\n\nWriting a chip at the fill, and releasing or voiding a chip that is "
    "already on\na vial, are opposite things. Corvane will not guess which one you meant.\n\nPick one, and start "
    "Corvane Station again.";

const std::string_view kAlreadyRunningMessage =
    "Corvane Station is already running on this PC.\n\nIts icon is next to the clock, at the bottom right of the "
    "screen (click the\nsmall arrow there if you do not see it). Click the icon and choose \"Open\nStation\" to see "
    "the station screen.\n\nNothing was started a second time.";

// what completes the sentence "Corvane could not start: ...", so it is a phrase without a full
// stop; the error gets a paragraph of its own.
std::string startupMessage(std::string_view what, const base::Error& err) {
  return fmt::format(
      "Corvane could not start: {}.\n\n{}\n\nTry starting Corvane Station again. If it keeps happening, send the log "
      "file\nbelow to the person who set this station up.",
      what, err.message());
}

// Pass the bare complaint kept in ConfigParseError: the error loadFileConfig returns starts with
// "parse <path>: ", which would show the path twice.
std::string configParseMessage(std::string_view path, const base::Error& complaint) {
  return fmt::format(
      "Corvane could not read its settings file:\n\n{}\n\nThere is a typo in that file. The exact complaint is:\n{}\n\n"
      "Open it in Notepad and look for one of these:\n  a missing comma at the end of a line\n  an extra comma after "
      "the last line\n  a missing quote mark around a name or a value\n\nSave it and start Corvane Station again. "
      "Nothing was changed, and no vials\nwere linked.",
      path, complaint.message());
}

std::string configEncodingMessage(std::string_view path, const base::Error& complaint) {
  return fmt::format(
      "Corvane could not read its settings file:\n\n{}\n\nIt is not saved as UTF-8 text. The exact complaint is:\n{}"
      "\n\nSave it as UTF-8 and start Corvane Station again. Nothing was changed, and no\nvials were linked.",
      path, complaint.message());
}

// With key "expiry", value "30x" and example "30s", the text quotes "expiry": "30x" and suggests
// "30s". The arguments match the fields of a BadSetting that is not secret.
std::string configValueMessage(std::string_view path, std::string_view key, std::string_view value,
                               const base::Error& err, std::string_view example) {
  return fmt::format(
      "Corvane could not understand one setting in:\n\n{}\n\nThe line \"{}\": \"{}\" is not something Corvane can use "
      "({}).\n\nChange it to something like \"{}\", save the file, and start Corvane Station\nagain.",
      path, key, value, err.message(), example);
}

// There is no parameter for the value, so the API key cannot be passed in by habit; err is
// printed, though, and must not quote it.
std::string configSecretMessage(std::string_view path, std::string_view key, const base::Error& err) {
  return fmt::format(
      "Corvane could not use the API key in:\n\n{}\n\nThe \"{}\" line is not something Corvane can use ({}).\n\n"
      "Copy the key again from where it was given to you, or run \"Enroll this station\"\nagain with a fresh setup "
      "code. Save the file and start Corvane Station again.",
      path, key, err.message());
}

std::string scannerMessage(const base::Error& err) {
  return fmt::format(
      "Corvane could not open the barcode scanner.\n\n{}\n\nCheck that the scanner's USB cable is plugged in, then "
      "start Corvane Station\nagain. If it still will not open, run \"Set up the scanner\" to put the scanner\nback on "
      "its own port.",
      err.message());
}

std::string portBusyMessage(const base::Error& err) {
  return fmt::format(
      "Corvane could not open its station screen.\n\n{}\n\nThis usually means Corvane is already running on this PC. "
      "Look for the Corvane\nicon next to the clock, at the bottom right of the screen. If it is there, use\nthat "
      "one: there is no need to start a second copy.\n\nIf it is not there, restart the PC and try again.",
      err.message());
}

std::string readerMessage(const base::Error& err) {
  return fmt::format(
      "Corvane could not reach the NFC reader.\n\n{}\n\nPlug the reader into a USB port, give Windows a few seconds to "
      "find it, then\nstart Corvane Station again.",
      err.message());
}

// The "sim" advice works because mergeFileConfig turns that option on from the file when the flag
// was not given.
std::string noInputMessage(std::string_view path) {
  return fmt::format(
      "Corvane does not know where its scans are coming from.\n\nThe settings file has no scanner port and no "
      "keyboard mode:\n\n{}\n\nIn the Start menu, under Corvane Station: if this station was never set up, run\n"
      "\"Enroll this station\" with the setup code you were given; to put this station's\nscanner on its own port, "
      "run \"Set up the scanner\". Or add \"sim\": true to that file\nto go back to the scanner typing into the "
      "window.",
      path);
}

// Only logLine becomes the error's own message; the text for the person is reached through
// As<StartNotice>.
base::Error startFailure(std::string_view logLine, std::string message) {
  return base::Error::Msg(std::string(logLine)).With(ErrStartFailed).Attach(StartNotice{std::move(message)});
}

int reportStartFailure(const base::Error& err, const ProgramValues& program) {
  base::LogPlain(err.message());
  const StartNotice* notice = err.As<StartNotice>();
  // An error that did not come from startFailure has no notice, so it gets the general text around
  // its own message.
  std::string message = notice ? notice->message : startupMessage("something went wrong", err);
  if (!program.logFilePath.empty()) message += "\n\nThe full log is here:\n" + program.logFilePath;
  if (program.guiBuild) {
    showAlert(std::string(kStartupAlertTitle), message);
  } else {
    std::string text = "\n" + message + "\n";
    // Written by length, not as a printf format, so a percent sign in a path or an error is
    // printed as it is.
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  std::fflush(nullptr);
  return 3;
}

}  // namespace agent
