// The mapping from the Linux desktop's accessibility nouns to the stand-in's, in one place.
//
//   Element identity   (bus name, object path) of the accessible
//   AXTitle            name                 AXLabel          name of the labelled-by target
//   AXDescription      description          AXIdentifier     accessible id
//   AXRole/AXSubrole   the role table below (password text: AXTextField / AXSecureTextField)
//   AXFocused ...      the state table below
//   AXPosition/AXSize  Component extents in screen coordinates (windows: the X frame)
//   AXValue            Text contents; Value current value; checked state of toggles (0/1)
//   AXSelectedText     Text selection 0     AXMinValue/AXMaxValue  Value bounds
//   AXSelectedChildren Selection            AXURL            Hyperlink URI 0
//   AXDocument         Document "DocURL"    AXPress          "click", "press", "activate", "toggle"
//   settable AXValue   EditableText (or Value); settable AXFocused: the focusable state
//   AXVerticalScrollBar, AXHorizontalScrollBar  a scroll pane's scroll-bar child in the
//                      vertical / horizontal state
//   key codes          the virtual key table below (0 a, 2 d, 8 c, 9 v, 46 m, 49 space);
//                      Command and Control -> Control, Option -> Alt, Shift -> Shift
//   pasteboard         CLIPBOARD; its types are the owner's targets, UTF8_STRING read as
//                      public.utf8-plain-text; the change count counts owner changes; a write
//                      serves the plain string as UTF8_STRING, text/plain;charset=utf-8 and
//                      STRING, concealed content with x-kde-passwordManagerHint = secret
//   errors             time-out -> cannot_complete; gone object -> invalid_ui_element;
//                      missing interface -> attribute_unsupported / action_unsupported;
//                      no value -> no_value
#include "platform/desktop/detail/LinuxMapping.h"

#include <X11/keysym.h>

#include <cstring>

namespace desktop::detail::linux_map {

namespace {

struct RoleRow {
  AtspiRole from;
  const char* role;
  const char* subrole;
};

const RoleRow kRoles[] = {
    {ATSPI_ROLE_APPLICATION, "AXApplication", nullptr},
    {ATSPI_ROLE_FRAME, "AXWindow", "AXStandardWindow"},
    {ATSPI_ROLE_WINDOW, "AXWindow", "AXStandardWindow"},
    {ATSPI_ROLE_DIALOG, "AXWindow", "AXDialog"},
    {ATSPI_ROLE_ALERT, "AXWindow", "AXDialog"},
    {ATSPI_ROLE_FILE_CHOOSER, "AXWindow", "AXDialog"},
    {ATSPI_ROLE_PUSH_BUTTON, "AXButton", nullptr},
    {ATSPI_ROLE_TOGGLE_BUTTON, "AXCheckBox", "AXToggle"},
    {ATSPI_ROLE_CHECK_BOX, "AXCheckBox", nullptr},
    {ATSPI_ROLE_RADIO_BUTTON, "AXRadioButton", nullptr},
    {ATSPI_ROLE_ENTRY, "AXTextField", nullptr},
    {ATSPI_ROLE_PASSWORD_TEXT, "AXTextField", "AXSecureTextField"},
    {ATSPI_ROLE_TERMINAL, "AXTextArea", nullptr},
    {ATSPI_ROLE_DOCUMENT_TEXT, "AXTextArea", nullptr},
    {ATSPI_ROLE_LABEL, "AXStaticText", nullptr},
    {ATSPI_ROLE_STATIC, "AXStaticText", nullptr},
    {ATSPI_ROLE_CAPTION, "AXStaticText", nullptr},
    {ATSPI_ROLE_LINK, "AXLink", nullptr},
    {ATSPI_ROLE_LIST, "AXList", nullptr},
    {ATSPI_ROLE_LIST_BOX, "AXList", nullptr},
    {ATSPI_ROLE_LIST_ITEM, "AXRow", nullptr},
    {ATSPI_ROLE_TABLE, "AXTable", nullptr},
    {ATSPI_ROLE_TREE_TABLE, "AXOutline", nullptr},
    {ATSPI_ROLE_TREE, "AXOutline", nullptr},
    {ATSPI_ROLE_TABLE_ROW, "AXRow", nullptr},
    {ATSPI_ROLE_TABLE_CELL, "AXCell", nullptr},
    {ATSPI_ROLE_COLUMN_HEADER, "AXCell", nullptr},
    {ATSPI_ROLE_SCROLL_PANE, "AXScrollArea", nullptr},
    {ATSPI_ROLE_SCROLL_BAR, "AXScrollBar", nullptr},
    {ATSPI_ROLE_SLIDER, "AXSlider", nullptr},
    {ATSPI_ROLE_SPIN_BUTTON, "AXIncrementor", nullptr},
    {ATSPI_ROLE_PROGRESS_BAR, "AXProgressIndicator", nullptr},
    {ATSPI_ROLE_MENU_BAR, "AXMenuBar", nullptr},
    {ATSPI_ROLE_MENU, "AXMenu", nullptr},
    {ATSPI_ROLE_POPUP_MENU, "AXMenu", nullptr},
    {ATSPI_ROLE_MENU_ITEM, "AXMenuItem", nullptr},
    {ATSPI_ROLE_CHECK_MENU_ITEM, "AXMenuItem", nullptr},
    {ATSPI_ROLE_RADIO_MENU_ITEM, "AXMenuItem", nullptr},
    {ATSPI_ROLE_COMBO_BOX, "AXComboBox", nullptr},
    {ATSPI_ROLE_PAGE_TAB_LIST, "AXTabGroup", nullptr},
    {ATSPI_ROLE_PAGE_TAB, "AXRadioButton", "AXTabButton"},
    {ATSPI_ROLE_TOOL_BAR, "AXToolbar", nullptr},
    {ATSPI_ROLE_IMAGE, "AXImage", nullptr},
    {ATSPI_ROLE_ICON, "AXImage", nullptr},
    {ATSPI_ROLE_HEADING, "AXHeading", nullptr},
    {ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea", nullptr},
    {ATSPI_ROLE_DOCUMENT_FRAME, "AXWebArea", nullptr},
    {ATSPI_ROLE_PANEL, "AXGroup", nullptr},
    {ATSPI_ROLE_FILLER, "AXGroup", nullptr},
    {ATSPI_ROLE_SECTION, "AXGroup", nullptr},
    {ATSPI_ROLE_GROUPING, "AXGroup", nullptr},
    {ATSPI_ROLE_FORM, "AXGroup", nullptr},
    {ATSPI_ROLE_DRAWING_AREA, "AXGroup", nullptr},
    {ATSPI_ROLE_CANVAS, "AXGroup", nullptr},
    {ATSPI_ROLE_SEPARATOR, "AXSplitter", nullptr},
};

const StateAttribute kStates[] = {
    {"AXFocused", ATSPI_STATE_FOCUSED},   {"AXEnabled", ATSPI_STATE_ENABLED},
    {"AXEditable", ATSPI_STATE_EDITABLE}, {"AXSelected", ATSPI_STATE_SELECTED},
    {"AXMinimized", ATSPI_STATE_ICONIFIED},
};

const char* const kPressActions[] = {"click", "press", "activate", "toggle"};

// Words of a bus error's text and what they mean, checked in order.
struct ErrorRow {
  const char* fragment;
  AXError error;
};
const ErrorRow kErrors[] = {
    {"Did not receive a reply", kAXErrorCannotComplete},
    {"imed out", kAXErrorCannotComplete},
    {"was not provided by any", kAXErrorInvalidUIElement},
    {"UnknownObject", kAXErrorInvalidUIElement},
    {"nknown object", kAXErrorInvalidUIElement},
    {"does not exist", kAXErrorInvalidUIElement},
    {"disconnected", kAXErrorInvalidUIElement},
    {"nknown interface", kAXErrorAttributeUnsupported},
    {"nknown method", kAXErrorAttributeUnsupported},
    {"doesn't exist", kAXErrorAttributeUnsupported},
    {"does not implement", kAXErrorAttributeUnsupported},
};

struct KeyRow {
  std::uint16_t virtualKey;
  unsigned long keysym;
};
const KeyRow kKeys[] = {
    {0, XK_a},        {1, XK_s},          {2, XK_d},         {3, XK_f},          {4, XK_h},
    {5, XK_g},        {6, XK_z},          {7, XK_x},         {8, XK_c},          {9, XK_v},
    {11, XK_b},       {12, XK_q},         {13, XK_w},        {14, XK_e},         {15, XK_r},
    {16, XK_y},       {17, XK_t},         {18, XK_1},        {19, XK_2},         {20, XK_3},
    {21, XK_4},       {22, XK_6},         {23, XK_5},        {24, XK_equal},     {25, XK_9},
    {26, XK_7},       {27, XK_minus},     {28, XK_8},        {29, XK_0},         {30, XK_bracketright},
    {31, XK_o},       {32, XK_u},         {33, XK_bracketleft}, {34, XK_i},      {35, XK_p},
    {36, XK_Return},  {37, XK_l},         {38, XK_j},        {39, XK_apostrophe}, {40, XK_k},
    {41, XK_semicolon}, {42, XK_backslash}, {43, XK_comma},  {44, XK_slash},     {45, XK_n},
    {46, XK_m},       {47, XK_period},    {48, XK_Tab},      {49, XK_space},     {50, XK_grave},
    {51, XK_BackSpace}, {53, XK_Escape},  {115, XK_Home},    {116, XK_Page_Up},  {117, XK_Delete},
    {119, XK_End},    {121, XK_Page_Down}, {123, XK_Left},   {124, XK_Right},    {125, XK_Down},
    {126, XK_Up},
};

}  // namespace

std::string pasteboardType(const std::string& target) {
  if (target == "UTF8_STRING") return "public.utf8-plain-text";
  return target;
}

std::vector<std::pair<std::string, std::string>> clipboardTargets(const std::string& type,
                                                                  const std::string& data) {
  if (type == "public.utf8-plain-text") {
    std::vector<std::pair<std::string, std::string>> out = {
        {"UTF8_STRING", data}, {"text/plain;charset=utf-8", data}};
    bool ascii = true;
    for (unsigned char c : data)
      if (c >= 0x80) ascii = false;
    if (ascii) out.push_back({"STRING", data});
    return out;
  }
  if (type == "org.nspasteboard.ConcealedType")
    return {{type, data}, {"x-kde-passwordManagerHint", "secret"}};
  return {{type, data}};
}

unsigned long keysym(std::uint16_t virtualKey) {
  for (const auto& row : kKeys)
    if (row.virtualKey == virtualKey) return row.keysym;
  return 0;
}

RoleMapping role(AtspiRole from, bool multiLine) {
  if (from == ATSPI_ROLE_TEXT) return {multiLine ? "AXTextArea" : "AXTextField", nullptr};
  for (const auto& row : kRoles)
    if (row.from == from) return {row.role, row.subrole};
  return {"AXUnknown", nullptr};
}

const StateAttribute* stateAttributes(std::size_t& count) {
  count = sizeof kStates / sizeof kStates[0];
  return kStates;
}

std::optional<std::string> action(std::string_view name) {
  for (const char* press : kPressActions)
    if (name == press) return std::string("AXPress");
  return std::nullopt;
}

AXError error(const GError* e) {
  if (!e) return kAXErrorFailure;
  const char* text = e->message ? e->message : "";
  for (const auto& row : kErrors)
    if (std::strstr(text, row.fragment)) return row.error;
  return kAXErrorCannotComplete;
}

}  // namespace desktop::detail::linux_map
