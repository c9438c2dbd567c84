// The corner card as a Win32 window: a topmost tool window that is never
// activated, drawn double-buffered by a thread of its own that owns the
// window, its fonts and its message loop. The card owns that thread and the
// tasks its buttons' actions run on, and joins them all when it goes.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/channel.h"
#include "base/tasks.h"
#include "base/wide_win32.h"
#include "popup/fit_win32.h"
#include "popup/popup.h"

namespace popup {
namespace {

constexpr UINT kApply = WM_APP + 1;
constexpr auto kCloseWait = std::chrono::seconds(3);

COLORREF rgb(Rgb c) { return RGB((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF); }

base::Error sysError(const char* what) {
  DWORD code = GetLastError();
  return base::Error::Format("popup: {}: {}", what, base::WinErrorText(code));
}

int screenDPI() {
  HDC dc = GetDC(nullptr);
  if (dc == nullptr) return 96;
  int dpi = GetDeviceCaps(dc, LOGPIXELSX);
  ReleaseDC(nullptr, dc);
  return dpi == 0 ? 96 : dpi;
}

// Everything the window thread and the callers share. The card owns it and
// frees it only after the window thread and every action have ended.
struct CardState {
  Options opts;
  int dpi = 96;
  Size size;

  std::mutex mu;  // guards view, visible, buttons, closed
  View view;
  bool visible = false;
  std::vector<button> buttons;
  bool closed = false;

  HWND hwnd = nullptr;  // set before ready is reported, then fixed
  std::wstring class_name;
  HINSTANCE instance = nullptr;
  HFONT title = nullptr, body = nullptr, badge = nullptr, serial = nullptr;

  base::Channel<std::optional<base::Error>> ready{1};
  // Set to end the window thread. An event, not a posted message: a message
  // waits behind everything queued before it (a burst of Show and Hide can
  // queue thousands, each a repaint), and a post fails outright when the
  // thread's queue is full. The loop looks at the event before each message.
  HANDLE quit = nullptr;
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopped = false;

  // The buttons' actions: never on the window thread (an action may call
  // back into the card), and joined by Close, so none runs after it.
  base::TaskGroup actions;

  ~CardState() {
    if (quit != nullptr) CloseHandle(quit);
  }
  int s(int x) const { return scale(dpi, x); }
  void post(UINT msg) {
    if (hwnd != nullptr) PostMessageW(hwnd, msg, 0, 0);
  }
  void raiseStopped() {
    std::lock_guard lock(stop_mu);
    stopped = true;
    stop_cv.notify_all();
  }
};

// The title is one line; the detail wraps, and a last line that would only
// partly show is left out (DT_EDITCONTROL). The ellipsis is the last resort
// for a text that does not fit its box.
struct FontSpec {
  int size, weight;  // pixels at 96 DPI
};
constexpr FontSpec kTitleFont{19, 600};
constexpr FontSpec kBodyFont{14, 400};

constexpr UINT kTitleFlags = DT_SINGLELINE | DT_END_ELLIPSIS;
constexpr UINT kDetailFlags = DT_WORDBREAK | DT_EDITCONTROL | DT_END_ELLIPSIS;

HFONT makeFont(int dpi, int size, int weight) {
  return CreateFontW(-scale(dpi, size), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
}

void fill(HDC dc, RECT r, Rgb c) {
  HBRUSH b = CreateSolidBrush(rgb(c));
  FillRect(dc, &r, b);
  DeleteObject(b);
}

RECT win(Rect r) { return {r.left, r.top, r.right, r.bottom}; }

// Whether the text fits the box drawn with these flags: measured as DrawTextW
// lays it out, without the ellipsis that would hide an overflow.
bool fits(HDC dc, HFONT font, const std::string& s, Rect box, UINT flags) {
  if (s.empty()) return true;
  std::wstring w = base::Widen(s);
  HGDIOBJ old = SelectObject(dc, font);
  const int width = box.right - box.left, height = box.bottom - box.top;
  RECT r{0, 0, width, 0};
  DrawTextW(dc, w.data(), static_cast<int>(w.size()), &r, (flags & ~DT_END_ELLIPSIS) | DT_CALCRECT | DT_NOPREFIX);
  SelectObject(dc, old);
  return r.right - r.left <= width && r.bottom - r.top <= height;
}

void text(HDC dc, HFONT font, Rgb color, const std::string& s, RECT r, UINT flags) {
  if (s.empty()) return;
  std::wstring w = base::Widen(s);
  SelectObject(dc, font);
  SetTextColor(dc, rgb(color));
  DrawTextW(dc, w.data(), static_cast<int>(w.size()), &r, flags | DT_NOPREFIX);
}

void draw(CardState& st, HDC dc, RECT client) {
  View v;
  {
    std::lock_guard lock(st.mu);
    v = st.view;
  }
  const Rgb accent = toneColor(v.Tone);
  const LONG R = client.right, B = client.bottom;

  fill(dc, client, kBackground);
  fill(dc, {client.left, client.top, R, client.top + 1}, kBorder);
  fill(dc, {client.left, B - 1, R, B}, kBorder);
  fill(dc, {client.left, client.top, client.left + 1, B}, kBorder);
  fill(dc, {R - 1, client.top, R, B}, kBorder);
  fill(dc, {0, 0, st.s(5), B}, accent);

  SetBkMode(dc, TRANSPARENT);
  const CardBoxes boxes = layoutCard(st.dpi, {static_cast<int>(R - client.left), static_cast<int>(B - client.top)});

  text(dc, st.badge, kSlate, "CORVANE", win(boxes.top), DT_SINGLELINE | DT_LEFT);
  text(dc, st.badge, accent, v.Badge, win(boxes.top), DT_SINGLELINE | DT_RIGHT);
  text(dc, st.title, kInk, v.Title, win(boxes.title), kTitleFlags);
  text(dc, st.body, kSlate, keepItemsWhole(v.Detail), win(boxes.detail), kDetailFlags);
  if (!v.Serial.empty()) {
    fill(dc, win(boxes.serial_fill), kFill);
    text(dc, st.serial, kNavy, v.Serial, win(boxes.serial_text), DT_SINGLELINE);
  }

  std::vector<button> buttons = layoutButtons(v, st.opts, st.dpi, boxes.right, boxes.buttons_bottom);
  for (const auto& b : buttons) {
    RECT br{b.rect.left, b.rect.top, b.rect.right, b.rect.bottom};
    Rgb label = kOnAccent;
    if (b.danger) {
      fill(dc, br, accent);
    } else {
      fill(dc, br, kFill);
      HBRUSH frame = CreateSolidBrush(rgb(kBorder));
      FrameRect(dc, &br, frame);
      DeleteObject(frame);
      label = kInk;
    }
    text(dc, st.badge, label, b.label, br, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
  }
  std::lock_guard lock(st.mu);
  st.buttons = std::move(buttons);
}

void paint(CardState& st, HWND hwnd) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  if (dc == nullptr) return;
  RECT client;
  GetClientRect(hwnd, &client);
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bmp = mem ? CreateCompatibleBitmap(dc, client.right - client.left, client.bottom - client.top) : nullptr;
  if (mem != nullptr && bmp != nullptr) {
    HGDIOBJ old = SelectObject(mem, bmp);
    HGDIOBJ oldFont = GetCurrentObject(mem, OBJ_FONT);
    draw(st, mem, client);
    BitBlt(dc, 0, 0, client.right - client.left, client.bottom - client.top, mem, 0, 0, SRCCOPY);
    SelectObject(mem, oldFont);
    SelectObject(mem, old);
  }
  if (bmp != nullptr) DeleteObject(bmp);
  if (mem != nullptr) DeleteDC(mem);
  EndPaint(hwnd, &ps);
}

void apply(CardState& st, HWND hwnd) {
  bool visible;
  {
    std::lock_guard lock(st.mu);
    visible = st.visible;
  }
  if (!visible) {
    ShowWindow(hwnd, SW_HIDE);
    return;
  }
  SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  InvalidateRect(hwnd, nullptr, TRUE);
}

void click(CardState& st, int x, int y) {
  std::vector<button> buttons;
  {
    std::lock_guard lock(st.mu);
    if (st.closed) return;  // a click that comes while the card closes does nothing
    buttons = st.buttons;
  }
  const button* b = hit(buttons, x, y);
  // Once Close has stopped the group, Go starts nothing.
  if (b != nullptr && b->action) st.actions.Go([action = b->action](const base::Context&) { action(); });
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  auto* st = reinterpret_cast<CardState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (st == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY:
    case WM_CLOSE:
      PostQuitMessage(0);
      return 0;
    case WM_PAINT:
      paint(*st, hwnd);
      return 0;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_LBUTTONDOWN:
      click(*st, static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp)));
      return 0;
    case kApply:
      apply(*st, hwnd);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

std::optional<base::Error> create(CardState& st) {
  st.instance = GetModuleHandleW(nullptr);
  if (st.instance == nullptr) return sysError("module handle");
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  st.class_name = base::Widen(fmt::format("PellionCard_{}", ns.count()));
  HCURSOR arrow = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = 0;
  wc.lpfnWndProc = wndProc;
  wc.hInstance = st.instance;
  wc.hCursor = arrow;
  wc.lpszClassName = st.class_name.c_str();
  if (RegisterClassExW(&wc) == 0) return sysError("RegisterClassEx");

  st.dpi = screenDPI();
  st.size = cardSize(st.dpi);
  RECT work;
  std::pair<int, int> pos;
  if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) {
    Rect wa{static_cast<std::int32_t>(work.left), static_cast<std::int32_t>(work.top),
            static_cast<std::int32_t>(work.right), static_cast<std::int32_t>(work.bottom)};
    pos = corner(&wa, st.size, st.dpi);
  } else {
    pos = corner(nullptr, st.size, st.dpi);
  }
  HWND hwnd =
      CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, st.class_name.c_str(), L"Corvane", WS_POPUP,
                      pos.first, pos.second, st.size.width, st.size.height, nullptr, nullptr, st.instance, &st);
  if (hwnd == nullptr) {
    base::Error e = sysError("CreateWindowEx");
    UnregisterClassW(st.class_name.c_str(), st.instance);
    return e;
  }
  st.hwnd = hwnd;
  st.title = makeFont(st.dpi, kTitleFont.size, kTitleFont.weight);
  st.body = makeFont(st.dpi, kBodyFont.size, kBodyFont.weight);
  st.badge = makeFont(st.dpi, 12, 700);
  st.serial = makeFont(st.dpi, 14, 600);
  return std::nullopt;
}

// The message loop, one message at a time, until the quit event is set (or
// WM_QUIT comes). The event is the wait's first handle, so it wins over
// waiting input.
void loop(CardState& st) {
  for (;;) {
    DWORD r = MsgWaitForMultipleObjectsEx(1, &st.quit, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (r != WAIT_OBJECT_0 + 1) return;  // the quit event, or a wait that failed
    MSG msg;
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) continue;
    if (msg.message == WM_QUIT) return;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void run(CardState* st) {
  if (auto err = create(*st)) {
    st->ready.Send(std::move(err));
    st->raiseStopped();
    return;
  }
  st->ready.Send(std::nullopt);
  loop(*st);
  for (HFONT f : {st->title, st->body, st->badge, st->serial}) {
    if (f != nullptr) DeleteObject(f);
  }
  DestroyWindow(st->hwnd);
  UnregisterClassW(st->class_name.c_str(), st->instance);
  st->raiseStopped();
}

class winCard final : public Card {
 public:
  explicit winCard(std::unique_ptr<CardState> st, std::thread t) : st_(std::move(st)), thread_(std::move(t)) {}
  // Close's wait is bounded; the end is not: the window thread has been
  // told to end and ends after the message it is in, and the actions that
  // still run are waited for, so nothing of the card outlives it.
  ~winCard() override {
    (void)Close();
    thread_.join();
    st_->actions.Join();
  }

  base::Status Close() override {
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed) return {};
      st_->closed = true;
    }
    SetEvent(st_->quit);
    {
      std::unique_lock lock(st_->stop_mu);
      st_->stop_cv.wait_for(lock, kCloseWait, [&] { return st_->stopped; });
    }
    // No click starts an action from here on; the ones under way are waited
    // for, so an action never runs after its card's owner has closed it.
    st_->actions.Stop();
    st_->actions.Join();
    return {};
  }

  void Hide() override {
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed || !st_->visible) return;
      st_->visible = false;
    }
    st_->post(kApply);
  }

  void Show(View v) override {
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed) return;
      st_->view = std::move(v);
      st_->visible = true;
    }
    st_->post(kApply);
  }

 private:
  std::unique_ptr<CardState> st_;
  std::thread thread_;
};

}  // namespace

TextFit MeasureView(const View& v, int dpi) {
  // The fonts are asked for by the same face and size as the window's; the
  // system gives whatever face it substitutes, to the card and to this alike.
  const CardBoxes boxes = layoutCard(dpi, cardSize(dpi));
  HDC dc = CreateCompatibleDC(nullptr);
  HFONT title = makeFont(dpi, kTitleFont.size, kTitleFont.weight);
  HFONT body = makeFont(dpi, kBodyFont.size, kBodyFont.weight);
  TextFit out;
  out.title = fits(dc, title, v.Title, boxes.title, kTitleFlags);
  out.detail = fits(dc, body, keepItemsWhole(v.Detail), boxes.detail, kDetailFlags);
  DeleteObject(title);
  DeleteObject(body);
  DeleteDC(dc);
  return out;
}

NewResult New(Options o) {
  auto st = std::make_unique<CardState>();
  st->opts = std::move(o);
  st->quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (st->quit == nullptr) return {std::make_unique<nopCard>(), sysError("CreateEvent")};
  std::thread t(run, st.get());
  auto ready = st->ready.Receive();
  if (ready && *ready) {
    t.join();
    return {std::make_unique<nopCard>(), std::move(**ready)};
  }
  return {std::make_unique<winCard>(std::move(st), std::move(t)), std::nullopt};
}

}  // namespace popup
