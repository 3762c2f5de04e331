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
//   errors             time-out -> cannot_complete; gone object -> invalid_ui_element;
//                      missing interface -> attribute_unsupported / action_unsupported;
//                      no value -> no_value
#include "platform/desktop/detail/LinuxMapping.h"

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

}  // namespace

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
