// Drives the page of a running veltraxon-desktop from outside, as assistive technology does:
// through the accessibility bus of the session (AT-SPI), for the end-to-end tests in tests/e2e.
//
//   page_tool tree PID                  the page, one element a line:
//                                       depth \t role \t name \t text \t states (e.g. enabled,focused)
//   page_tool type PID NAME TEXT        empties the entry whose name starts with NAME, then types TEXT
//   page_tool press PID NAME            presses the enabled button named NAME
//
// Ends with status 0, or 1 and one line on standard error when the element is not there (yet).
#include <atspi/atspi.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace {

// An AT-SPI object reference, released on scope exit.
template <class T>
class Ref {
 public:
  explicit Ref(T* object = nullptr) : object_(object) {}
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (object_ != nullptr) g_object_unref(object_);
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_;
};

std::string owned_text(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

std::string role_of(AtspiAccessible* node) { return owned_text(atspi_accessible_get_role_name(node, nullptr)); }
std::string name_of(AtspiAccessible* node) { return owned_text(atspi_accessible_get_name(node, nullptr)); }

std::string text_of(AtspiAccessible* node) {
  const Ref<AtspiText> text(atspi_accessible_get_text_iface(node));
  if (!text) return "";
  const gint count = atspi_text_get_character_count(text.get(), nullptr);
  return count > 0 ? owned_text(atspi_text_get_text(text.get(), 0, count, nullptr)) : "";
}

bool has_state(AtspiAccessible* node, AtspiStateType state) {
  const Ref<AtspiStateSet> states(atspi_accessible_get_state_set(node));
  return states && atspi_state_set_contains(states.get(), state);
}

// Tabs and line breaks would split the line protocol: they are shown as blanks.
std::string one_field(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

Ref<AtspiAccessible> application(guint pid) {
  const Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  const gint count = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (gint i = 0; i < count; ++i) {
    Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
    if (app && atspi_accessible_get_process_id(app.get(), nullptr) == pid) return app;
  }
  return Ref<AtspiAccessible>();
}

// Calls `visit` for every element below `node`, depth first, with its depth; stops when it
// returns true and gives back that element.
Ref<AtspiAccessible> walk(AtspiAccessible* node, int depth,
                          const std::function<bool(AtspiAccessible*, int)>& visit) {
  const gint count = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < count; ++i) {
    Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, nullptr));
    if (!child) continue;
    if (visit(child.get(), depth)) return child;
    if (auto found = walk(child.get(), depth + 1, visit)) return found;
  }
  return Ref<AtspiAccessible>();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "page_tool: %s\n", message.c_str());
  return 1;
}

int print_tree(AtspiAccessible* app) {
  walk(app, 0, [](AtspiAccessible* node, int depth) {
    std::string states;
    for (const auto& [state, name] : {std::pair{ATSPI_STATE_ENABLED, "enabled"},
                                      std::pair{ATSPI_STATE_FOCUSED, "focused"},
                                      std::pair{ATSPI_STATE_SHOWING, "showing"}}) {
      if (has_state(node, state)) states += std::string(states.empty() ? "" : ",") + name;
    }
    std::printf("%d\t%s\t%s\t%s\t%s\n", depth, role_of(node).c_str(), one_field(name_of(node)).c_str(),
                one_field(text_of(node)).c_str(), states.c_str());
    return false;
  });
  return 0;
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Clicks the middle of `node`, as a user does before typing: the keyboard goes where the pointer is.
bool click(AtspiAccessible* node) {
  const Ref<AtspiComponent> component(atspi_accessible_get_component_iface(node));
  if (!component) return false;
  AtspiRect* box = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, nullptr);
  if (box == nullptr) return false;
  const glong x = box->x + box->width / 2;
  const glong y = box->y + box->height / 2;
  g_free(box);
  return atspi_generate_mouse_event(x, y, "b1c", nullptr) && atspi_component_grab_focus(component.get(), nullptr);
}

int type_into(AtspiAccessible* app, const std::string& name, const std::string& text) {
  const auto entry = walk(app, 0, [&](AtspiAccessible* node, int) {
    return role_of(node) == "entry" && name_of(node).starts_with(name);
  });
  if (!entry) return fail("no entry named " + name);
  // Emptied key by key and typed anew until it holds the text, as a user would do when the first
  // keys went nowhere: the page hears every change.
  constexpr glong kEnd = 0xff57;
  constexpr glong kBackSpace = 0xff08;
  const bool typed = eventually([&] {
    if (!click(entry.get()) || !eventually([&] { return has_state(entry.get(), ATSPI_STATE_FOCUSED); })) return false;
    atspi_generate_keyboard_event(kEnd, nullptr, ATSPI_KEY_SYM, nullptr);
    for (std::size_t left = g_utf8_strlen(text_of(entry.get()).c_str(), -1); left > 0; --left) {
      atspi_generate_keyboard_event(kBackSpace, nullptr, ATSPI_KEY_SYM, nullptr);
    }
    if (!text.empty()) atspi_generate_keyboard_event(0, text.c_str(), ATSPI_KEY_STRING, nullptr);
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < settled) {
      if (text_of(entry.get()) == text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  });
  if (!typed) return fail(name + " holds \"" + text_of(entry.get()) + "\" after typing");
  return 0;
}

int press(AtspiAccessible* app, const std::string& name) {
  const auto button = walk(app, 0, [&](AtspiAccessible* node, int) {
    return role_of(node) == "push button" && name_of(node) == name;
  });
  if (!button) return fail("no button named " + name);
  if (!has_state(button.get(), ATSPI_STATE_ENABLED)) return fail("the button " + name + " is disabled");
  const Ref<AtspiAction> action(atspi_accessible_get_action_iface(button.get()));
  if (!action || !atspi_action_do_action(action.get(), 0, nullptr)) return fail("cannot press " + name);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: page_tool tree|type|press PID ...");
  if (atspi_init() < 0) return fail("no accessibility bus");
  const std::string command = argv[1];
  const auto app = application(static_cast<guint>(std::stoul(argv[2])));
  if (!app) return fail("no application with process id " + std::string(argv[2]));
  if (command == "tree") return print_tree(app.get());
  if (command == "type" && argc == 5) return type_into(app.get(), argv[3], argv[4]);
  if (command == "press" && argc == 4) return press(app.get(), argv[3]);
  return fail("unknown command " + command);
}
