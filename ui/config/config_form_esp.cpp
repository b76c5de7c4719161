/*
 * Shows a device configuration in edit controls, colours changed values red and turns the controls
 * back into a record for a write. Values travel through TConfigESPView: ShowConfig fills a view
 * and ApplyView copies it into the controls, while View() takes the snapshot that
 * CheckConfigInputs and BuildConfig work on. FFlash holds the device's record, against which the
 * click handlers compare and from which Esc restores. Setting a box or radio button from code runs
 * its handler too, so ShowConfig and ReadIniBtnClick set the colours only after the values.
 */
#include "config_form_esp.h"

#include <QApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <filesystem>

#include "app_settings.h"
#include "config_ini.h"
#include "helpers.h"
#include "logger.h"
#include "settings_keys.h"
#include "ui_dialogs.h"
#include "ui_slot.h"

using namespace settings_keys;

namespace {

constexpr const char* kName = "ConfigFormESP";
// Bit 31 of a stored CAN ID belongs to the "Extended Format" box, not to the edit. A stored
// 0x80000123 is split into 0x123 for the edit and a checked box.
constexpr uint32_t kExtendedBit = 0x80000000u;

// A text's position is the index that View() reads and ApplyHardView sets, so reordering the texts
// would change what a chosen entry means. The same holds for the two interval lists.
const char* const kHardModes[kHardModeCount] = {"Phase",
                                                "Phase average",
                                                "Frequency",
                                                "Frequency averge",
                                                "Phase difference",
                                                "Phase avg difference"};
const char* const kReportIntervals[kIntervalCount] = {
    "   1 ms", "   2 ms", "   5 ms", "  10 ms", "  20 ms", "  50 ms", "100 ms",
    "200 ms",  "500 ms",  "   1 s",  "   2 s",  "   5 s",  " 10 s",   " 20 s"};
// Same length as the report intervals, but entry 0 means that there is no PPI instead of 1 ms, so
// the two lists cannot be shared.
const char* const kPPIIntervals[kIntervalCount] = {
    "no PPI", "   2 ms", "   5 ms", "  10 ms", "  20 ms", "  50 ms", "100 ms",
    "200 ms", "500 ms",  "   1 s",  "   2 s",  "   5 s",  " 10 s",   " 20 s"};
// The expert build's right column, and the window's width with it: 876
// pixels leave the main window (700) its room beside the editor on a work
// area 1600 pixels wide, frames included.
constexpr int kRightLeft = 528;
constexpr int kRightWidth = 340;
// The left column ends at 8 + 512 = 520, the right one starts 8 pixels further on, and the last 8
// is the margin at the window's right edge.
constexpr int kExpertWidth = kRightLeft + kRightWidth + 8;

// The index is the bit number in HardFeature. Bit 6, "static IP", is tied to the two IP radio
// buttons, and bit 3, "Serial", decides in ReadIniBtnClick whether a baud rate is taken from the
// file.
const char* const kHardBoxCaptions[8] = {"VRX",    "LDW", "JNF",       "Serial",
                                         "not OR", "CAN", "static IP", "Bit 7"};

// Q and S convert between the toolkit's strings and std::string, both by way of UTF-8, so a text
// passes through a view and back unchanged.
QString Q(const std::string& s) {
  return QString::fromStdString(s);
}
std::string S(const QString& s) {
  return s.toStdString();
}

// The parent owns the edit. A null hint gives no tooltip, and a max_length of 0 leaves the
// toolkit's own limit in place.
QLineEdit* MakeEdit(QWidget* parent, const char* name, const char* hint, int max_length = 0) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  if (hint != nullptr) e->setToolTip(hint);
  if (max_length > 0) e->setMaxLength(max_length);
  return e;
}

// The group is placed by fixed coordinates and is in no layout of the window; only its contents
// are laid out. Moving one group therefore does not shift its neighbours.
QGroupBox* MakeGroup(QWidget* parent, const char* name, const char* caption, int x, int y, int w,
                     int h) {
  auto* g = new QGroupBox(caption, parent);
  g->setObjectName(name);
  g->setGeometry(x, y, w, h);
  return g;
}

// A caption label for a control; the control is its buddy.
QLabel* Caption(QWidget* parent, const char* text, QWidget* buddy) {
  auto* l = new QLabel(text, parent);
  l->setBuddy(buddy);
  return l;
}

// `items` must hold at least `count` texts. The entry's index is what the rest of the editor works
// with; the text is for display only.
QComboBox* MakeList(QWidget* parent, const char* name, const char* const* items, int count) {
  auto* c = new QComboBox(parent);
  c->setObjectName(name);
  c->setEditable(false);
  for (int i = 0; i < count; ++i) c->addItem(items[i]);
  return c;
}

}  // namespace

// The order matters: Connect, FBoxes and FGroups copy the control pointers that BuildControls
// sets, so they must come after it.
TConfigFormESP::TConfigFormESP(QWidget* parent)
    : TConfigEditor(kName, "VRX2 Configuration", parent) {
  BuildControls();
  Connect();
  // The check boxes and radio buttons that SetChangeColours recolours together. CbPPIuser is not
  // among them; SetChangeColours names it in its second list.
  FBoxes = {cbCANRxExtended, cbCANTxExtended, HardBoxes[0], HardBoxes[1], HardBoxes[2],
            HardBoxes[3],    HardBoxes[4],    HardBoxes[5], HardBoxes[6], HardBoxes[7],
            RbHardDefault,   RbHardUser,      RbDynamicIP,  RbStaticIP};
  // Disabling a group box disables its children as well, so GbHard0_7, which sits inside
  // GbHardFeatureProfi, needs no entry of its own.
  FGroups = {gbIP,
             gbCAN,
             GbHard24_31,
             GbRefClock,
             gbSerial,
             GbPPI,
             gbPassword,
             GbNickName,
             gbConfig,
             GbHardFeatureProfi,
             gbCustomerProfi,
             gbReservedProfi,
             gbSerialNumberProfi};
  ZeroFlashVariables(FPartnerFlash);
  // Starts at the expert width; SetExpertMode(false) cuts the window down to the left column. The
  // lowest group ends at 534 + 54 = 588, which leaves 3 pixels below it.
  setFixedSize(kExpertWidth, 591);
  // The log id arrives later through SetLogId, so the line is kept here instead of being logged at
  // once.
  FPendingLog =
      "TConfigFormESP.FormCreate Bounds=" + ControlBoundsToStr(x(), y(), width(), height());
  // A replaceable function, so the INI handlers do not depend on a real file dialog. An empty
  // result means that nothing was chosen, and both handlers then stop. Saving accepts a name that
  // does not exist yet, while reading asks for an existing file; a name typed without an extension
  // gets the default one.
  ChooseIniFile = [this](bool save) {
    QFileDialog dialog(this, save ? "Write INI" : "Read INI", QString(), kConfigIniFilter);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog.setDefaultSuffix(kConfigIniExtension);
    dialog.selectFile(kConfigIniFileName);
    if (UiDialogs().ShowModal(dialog) != QDialog::Accepted) return std::string();
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? std::string() : S(files.first());
  };
}

// Creates the controls and their start state but connects nothing. That order is needed: the first
// setChecked on RbDynamicIP happens before HardBoxes exist, and RbIPClick, were it connected
// already, would use HardBoxes[6].
void TConfigFormESP::BuildControls() {
  // Left column: the groups of every build.
  gbSerialNumberProfi = BuildSerialNumberGroup(QRect(8, 4, 250, 54));
  gbPassword = MakeGroup(this, "gbPassword", "Password", 266, 4, 254, 54);
  {
    auto* l = new QHBoxLayout(gbPassword);
    PasswordEdit = MakeEdit(gbPassword, "PasswordEdit", "Password for remote login; 8 hex chars");
    PasswordEdit->setEchoMode(QLineEdit::Password);
    // Takes turns with the input: ApplyView shows this hint exactly when the view says that the
    // password cannot be edited.
    LabelPasswordHint = new QLabel("(changeable via USB only)", gbPassword);
    LabelPasswordHint->setObjectName("LabelPasswordHint");
    l->addWidget(PasswordEdit, 1);
    l->addWidget(LabelPasswordHint);
  }
  gbIP = MakeGroup(this, "gbIP", "IP configuration", 8, 60, 512, 176);
  {
    auto* g = new QGridLayout(gbIP);
    RbDynamicIP = new QRadioButton("dynamic IP address (DHCP)", gbIP);
    RbDynamicIP->setObjectName("RbDynamicIP");
    RbStaticIP = new QRadioButton("static IP address", gbIP);
    RbStaticIP->setObjectName("RbStaticIP");
    RbDynamicIP->setChecked(true);
    g->addWidget(RbDynamicIP, 0, 0, 1, 2);
    g->addWidget(RbStaticIP, 0, 2);
    g->addWidget(new QLabel("VRX2 host name", gbIP), 1, 0);
    HostNameEdit =
        MakeEdit(gbIP, "HostNameEdit",
                 "Host name of Q+Z VRX2 device, permitted characters: a..z, A..Z, 0..9, -", 40);
    g->addWidget(HostNameEdit, 1, 1);
    g->addWidget(new QLabel("up to 40 english letters, digits and - ", gbIP), 1, 2);
    LabelIpAddress = new QLabel("IP address", gbIP);
    LabelSubnetmask = new QLabel("Subnetmask", gbIP);
    LabelGateway = new QLabel("Standard gateway", gbIP);
    IpAddressEdit =
        MakeEdit(gbIP, "IpAddressEdit",
                 "IPv4 address of Q+Z device, must be quad-dotted-decimal notation", 15);
    SubnetmaskEdit =
        MakeEdit(gbIP, "SubnetmaskEdit",
                 "Subnetmask of local network, must be quad-dotted-decimal notation", 15);
    GatewayEdit =
        MakeEdit(gbIP, "GatewayEdit",
                 "Standard gateway of local network, must be quad-dotted-decimal notation", 15);
    g->addWidget(LabelIpAddress, 2, 0);
    g->addWidget(IpAddressEdit, 2, 1);
    g->addWidget(LabelSubnetmask, 3, 0);
    g->addWidget(SubnetmaskEdit, 3, 1);
    g->addWidget(LabelGateway, 4, 0);
    g->addWidget(GatewayEdit, 4, 1);
  }
  gbCAN = MakeGroup(this, "gbCAN", "CAN", 8, 238, 512, 84);
  {
    auto* g = new QGridLayout(gbCAN);
    CANRxIDEdit = MakeEdit(gbCAN, "CANRxIDEdit",
                           "Q+Z device receives CAN frames with this CAN ID; up to 8 hex chars");
    CANTxIDEdit = MakeEdit(gbCAN, "CANTxIDEdit",
                           "Q+Z device transmits CAN frames with this CAN ID; up to 8 hex chars");
    cbCANRxExtended = new QCheckBox("Extended Format", gbCAN);
    cbCANRxExtended->setObjectName("cbCANRxExtended");
    cbCANRxExtended->setToolTip("CAN receive ID is in extended format");
    cbCANTxExtended = new QCheckBox("Extended Format", gbCAN);
    cbCANTxExtended->setObjectName("cbCANTxExtended");
    cbCANTxExtended->setToolTip("CAN transmit ID is in extended format");
    g->addWidget(new QLabel("CAN Receive ID", gbCAN), 0, 0);
    g->addWidget(CANRxIDEdit, 0, 1);
    g->addWidget(cbCANRxExtended, 0, 2);
    g->addWidget(new QLabel("CAN Transmit ID", gbCAN), 1, 0);
    g->addWidget(CANTxIDEdit, 1, 1);
    g->addWidget(cbCANTxExtended, 1, 2);
  }
  GbHard24_31 = MakeGroup(this, "GbHard24_31", "Start condition", 8, 324, 252, 100);
  {
    auto* g = new QGridLayout(GbHard24_31);
    RbHardDefault = new QRadioButton("default", GbHard24_31);
    RbHardDefault->setObjectName("RbHardDefault");
    RbHardUser = new QRadioButton("User defined", GbHard24_31);
    RbHardUser->setObjectName("RbHardUser");
    RbHardDefault->setChecked(true);
    ComboHardMode = MakeList(GbHard24_31, "ComboHardMode", kHardModes, kHardModeCount);
    ComboHardIntervall =
        MakeList(GbHard24_31, "ComboHardIntervall", kReportIntervals, kIntervalCount);
    g->addWidget(RbHardDefault, 0, 0);
    g->addWidget(RbHardUser, 0, 1);
    g->addWidget(new QLabel("Reportmode", GbHard24_31), 1, 0);
    g->addWidget(ComboHardMode, 1, 1);
    g->addWidget(new QLabel("Reportintervall", GbHard24_31), 2, 0);
    g->addWidget(ComboHardIntervall, 2, 1);
  }
  GbRefClock = MakeGroup(this, "GbRefClock", "Reference clock monitoring", 268, 324, 252, 50);
  {
    auto* l = new QHBoxLayout(GbRefClock);
    const char* const modes[kRefClockCount] = {"off", "on (option 1)", "on (option2)"};
    ComboRefClock = MakeList(GbRefClock, "ComboRefClock", modes, kRefClockCount);
    l->addWidget(new QLabel("Monitoring", GbRefClock));
    l->addWidget(ComboRefClock, 1);
  }
  gbSerial = MakeGroup(this, "gbSerial", "Serial", 268, 374, 252, 50);
  {
    auto* l = new QHBoxLayout(gbSerial);
    BaudRateEdit = MakeEdit(gbSerial, "BaudRateEdit", "must be a multiple of 100");
    l->addWidget(new QLabel("Baud rate", gbSerial));
    l->addWidget(BaudRateEdit, 1);
  }
  GbPPI = MakeGroup(this, "GbPPI", "PPI", 8, 426, 252, 106);
  {
    auto* g = new QGridLayout(GbPPI);
    CbPPIuser = new QCheckBox("User dependend", GbPPI);
    CbPPIuser->setObjectName("CbPPIuser");
    comboPPIInterval = MakeList(GbPPI, "comboPPIInterval", kPPIIntervals, kIntervalCount);
    PPIoffsetEdit = MakeEdit(GbPPI, "PPIoffsetEdit", nullptr);
    // Room for the largest offset the rule allows.
    PPIoffsetEdit->setMinimumWidth(PPIoffsetEdit->fontMetrics().horizontalAdvance("199980") + 12);
    g->addWidget(CbPPIuser, 0, 0, 1, 2);
    g->addWidget(Caption(GbPPI, "Interval", comboPPIInterval), 1, 0);
    g->addWidget(comboPPIInterval, 1, 1);
    g->addWidget(Caption(GbPPI, "Offset [ms]", PPIoffsetEdit), 2, 0);
    g->addWidget(PPIoffsetEdit, 2, 1);
    g->setColumnStretch(1, 1);
  }
  GbNickName = MakeGroup(this, "GbNickName", "USB Nick name", 268, 426, 252, 106);
  {
    auto* l = new QVBoxLayout(GbNickName);
    NickNameEdit = MakeEdit(GbNickName, "NickNameEdit", nullptr);
    l->addWidget(NickNameEdit);
    l->addWidget(new QLabel("up to 40 english letters, digits and - ", GbNickName));
  }

  // Right column: the expert groups.
  GbHardFeatureProfi = MakeGroup(this, "GbHardFeatureProfi", " Hardware Configuration:", kRightLeft,
                                 4, kRightWidth, 290);
  {
    auto* g = new QGridLayout(GbHardFeatureProfi);
    GbHard0_7 = new QGroupBox("Bits 7..0", GbHardFeatureProfi);
    GbHard0_7->setObjectName("GbHard0_7");
    auto* bits = new QGridLayout(GbHard0_7);
    for (int i = 0; i < 8; ++i) {
      HardBoxes[i] = new QCheckBox(kHardBoxCaptions[i], GbHard0_7);
      // The name carries the mask in two hex digits: i = 0 gives Cb_0x01, i = 6 gives Cb_0x40.
      HardBoxes[i]->setObjectName(QString("Cb_0x%1").arg(1 << i, 2, 16, QChar('0')));
      // The tag is the bit's mask, which CheckBoxClick tests against the device's HardFeature. Box
      // 6 carries 64. A box without the tag would compare with 0 and so always count as off in the
      // device.
      HardBoxes[i]->setProperty("tag", 1 << i);
      // Upper row bits 7..4, lower row bits 3..0, left to right.
      bits->addWidget(HardBoxes[i], i >= 4 ? 0 : 1, 3 - (i % 4));
    }
    g->addWidget(GbHard0_7, 0, 0, 1, 2);
    HardFeature32Edit = MakeEdit(GbHardFeatureProfi, "HardFeature32Edit", nullptr);
    g->addWidget(new QLabel("Bits 31..0", GbHardFeatureProfi), 1, 0);
    g->addWidget(HardFeature32Edit, 1, 1);
    // The notes wrap: the column is narrow enough for the editor to stand
    // beside the main window on a screen 1600 pixels wide.
    const auto note = [this](const char* text) {
      auto* l = new QLabel(text, GbHardFeatureProfi);
      l->setWordWrap(true);
      return l;
    };
    g->addWidget(new QLabel("Bits 31..24", GbHardFeatureProfi), 2, 0);
    g->addWidget(note("Start condition (Not used with versions < 1.09)"), 2, 1);
    g->addWidget(new QLabel("Bits 23..16", GbHardFeatureProfi), 3, 0);
    g->addWidget(note("Reserved 23..18, RefClock monitoring 17, 16"), 3, 1);
    g->addWidget(new QLabel("Bits 15..8", GbHardFeatureProfi), 4, 0);
    g->addWidget(new QLabel("Reserved", GbHardFeatureProfi), 4, 1);
    g->addWidget(new QLabel("Caution!", GbHardFeatureProfi), 5, 0);
    g->addWidget(note("Prefer controls Start condition, Reference Clock, Bits 7..0"), 5, 1);
    ClearHWBtn = new QPushButton("Clear Features", GbHardFeatureProfi);
    ClearHWBtn->setObjectName("ClearHWBtn");
    g->addWidget(ClearHWBtn, 6, 1);
  }
  gbCustomerProfi =
      MakeGroup(this, "gbCustomerProfi", "Customer", kRightLeft, 298, kRightWidth, 54);
  {
    auto* l = new QHBoxLayout(gbCustomerProfi);
    CustomerEdit = MakeEdit(gbCustomerProfi, "CustomerEdit", nullptr);
    l->addWidget(CustomerEdit);
  }
  gbReservedProfi = MakeGroup(this, "gbReservedProfi", "Reserved: defined but unused", kRightLeft,
                              356, kRightWidth, 176);
  {
    auto* g = new QGridLayout(gbReservedProfi);
    NVSInt9Edit = MakeEdit(gbReservedProfi, "NVSInt9Edit", nullptr);
    NVSString1Edit = MakeEdit(gbReservedProfi, "NVSString1Edit", nullptr);
    g->addWidget(new QLabel("BaudRate/100", gbReservedProfi), 0, 0);
    g->addWidget(NVSInt9Edit, 0, 1);
    g->addWidget(new QLabel("NVS-String1", gbReservedProfi), 1, 0);
    g->addWidget(NVSString1Edit, 1, 1);
    // Captions, labels and the view's ReadOnly values share one index. Index 0 is the label
    // NVSInt11Lbl, index 4 is NVSInt15Lbl. They are labels, so View() hands back just what
    // ApplyView put there.
    const char* const captions[5] = {"FPGA User Code", "NVS-Int12", "NVS-Int13", "NVS-Int14",
                                     "NVS-Int15"};
    for (int i = 0; i < 5; ++i) {
      NVSIntLbl[i] = new QLabel(gbReservedProfi);
      NVSIntLbl[i]->setObjectName(QString("NVSInt%1Lbl").arg(11 + i));
      g->addWidget(new QLabel(captions[i], gbReservedProfi), 2 + i, 0);
      g->addWidget(NVSIntLbl[i], 2 + i, 1);
    }
  }

  // 876 - 16 = 860 pixels wide, which leaves 8 pixels on each side of the expert window.
  // SetExpertMode(false) shortens it to the width of gbIP.
  gbConfig = MakeGroup(this, "gbConfig", "Configuration", 8, 534, kExpertWidth - 16, 54);
  {
    auto* l = new QHBoxLayout(gbConfig);
    // Creates a button and appends it to the row, so the order of the calls is the order on
    // screen. Undo and Write come first because AddUndoWriteButtons runs before them.
    auto button = [this, l](const char* name, const char* caption, const char* hint) {
      auto* b = new QPushButton(caption, gbConfig);
      b->setObjectName(name);
      if (hint != nullptr) b->setToolTip(hint);
      l->addWidget(b);
      return b;
    };
    AddUndoWriteButtons(gbConfig, l);
    ReadIniBtn = button("ReadIniBtn", "Read INI...", "Read IP configuration from INI file");
    WriteIniBtn = button("WriteIniBtn", "Write INI...", "Write IP configuration into INI file");
    ClearBtn = button("ClearBtn", "Clear configuration", "Set all configuration values to $FF");
    ForceBtn = button("ForceBtn", "Force configuration",
                      "Force configuration to be written, even if nothing has been changed");
    l->addStretch();
  }
  // The groups keep their places; tight margins leave their rows the height
  // that the toolkit's controls need.
  for (QGroupBox* g : findChildren<QGroupBox*>()) {
    // The search is recursive and so reaches the nested GbHard0_7 too. It has to run after the
    // last group is built, or that group would keep the wider default margins.
    if (g->layout() != nullptr) {
      g->layout()->setContentsMargins(6, 2, 6, 4);
      g->layout()->setSpacing(4);
    }
  }
  // No handler ran for the radio buttons checked above, so the controls that depend on them are
  // disabled by hand: the addresses for dynamic IP, the two lists for the default start condition.
  SetAddressInputsEnabled(false);
  ComboHardMode->setEnabled(false);
  ComboHardIntervall->setEnabled(false);

  // Pairs each edit with the keys it accepts. The list also serves Connect and SetChangeColours,
  // so an edit added here gets its change handling and colour with it. NVSString1Edit takes free
  // text and is therefore treated separately in both places.
  FFiltered = {{PasswordEdit, TKeyFilter::Hex},    {CANRxIDEdit, TKeyFilter::Hex},
               {CANTxIDEdit, TKeyFilter::Hex},     {HardFeature32Edit, TKeyFilter::Hex},
               {CustomerEdit, TKeyFilter::Hex},    {NVSInt9Edit, TKeyFilter::Hex},
               {IpAddressEdit, TKeyFilter::IP},    {SubnetmaskEdit, TKeyFilter::IP},
               {GatewayEdit, TKeyFilter::IP},      {HostNameEdit, TKeyFilter::Name},
               {NickNameEdit, TKeyFilter::Name},   {BaudRateEdit, TKeyFilter::Number},
               {PPIoffsetEdit, TKeyFilter::Number}};
  for (auto& f : FFiltered) f.first->installEventFilter(this);
}

// Boxes and radio buttons are connected by toggled, which also fires for changes from code. Lists
// and edits use activated and textEdited, which fire only for the user, so ApplyView can fill them
// without marking a change. Swapping one kind of signal for the other would break that.
void TConfigFormESP::Connect() {
  // A box changed from code runs its handler as a click does, so that shown
  // values are coloured against the device's.
  for (QCheckBox* box : {cbCANRxExtended, cbCANTxExtended, CbPPIuser}) {
    connect(box, &QCheckBox::toggled, this,
            [this, box] { Slot("TConfigFormESP.CheckBoxClick", [&] { CheckBoxClick(box); }); });
  }
  for (QCheckBox* box : HardBoxes) {
    connect(box, &QCheckBox::toggled, this,
            [this, box] { Slot("TConfigFormESP.CheckBoxClick", [&] { CheckBoxClick(box); }); });
  }
  for (QRadioButton* rb : {RbDynamicIP, RbStaticIP}) {
    connect(rb, &QRadioButton::toggled, this, [this, rb](bool on) {
      // A change within the pair emits toggled twice, once for the button that goes off. Only the
      // one that goes on is handled, so the handler runs once per choice.
      if (on) Slot("TConfigFormESP.RbIPClick", [&] { RbIPClick(rb); });
    });
  }
  for (QRadioButton* rb : {RbHardDefault, RbHardUser}) {
    connect(rb, &QRadioButton::toggled, this, [this, rb](bool on) {
      if (on) Slot("TConfigFormESP.RbHardClick", [&] { RbHardClick(rb); });
    });
  }
  for (QComboBox* c : {ComboHardMode, ComboHardIntervall, ComboRefClock, comboPPIInterval}) {
    connect(c, &QComboBox::activated, this, [this, c] {
      Slot("TConfigFormESP.ComboChange", [&] {
        SetColour(c, true);
        MarkChanged();
      });
    });
  }
  for (auto& f : FFiltered) {
    QLineEdit* e = f.first;
    if (e == NickNameEdit) continue;
    connect(e, &QLineEdit::textEdited, this, [this, e] {
      Slot("TConfigFormESP.EditChange", [&] {
        SetColour(e, true);
        MarkChanged();
      });
    });
  }
  // Has no key filter and is thus missing from FFiltered, so it needs its own connection.
  connect(NVSString1Edit, &QLineEdit::textEdited, this, [this] {
    Slot("TConfigFormESP.EditChange", [&] {
      SetColour(NVSString1Edit, true);
      MarkChanged();
    });
  });
  // Binds a button to a member function without arguments and runs it inside Slot, under the name
  // given in `where`.
  auto button = [this](QPushButton* b, const char* where, void (TConfigFormESP::*fn)()) {
    connect(b, &QPushButton::clicked, this,
            [this, where, fn] { Slot(where, [&] { (this->*fn)(); }); });
  };
  button(ClearBtn, "TConfigFormESP.ClearBtnClick", &TConfigFormESP::ClearConfig);
  button(ClearHWBtn, "TConfigFormESP.ClearHWBtnClick", &TConfigFormESP::ClearHWBtnClick);
  button(ForceBtn, "TConfigFormESP.ForceBtnClick", &TConfigFormESP::ForceBtnClick);
  // This handler is inherited from TConfigEditor; a pointer to a base member converts to one of
  // the derived class, so the same helper fits.
  button(UndoConfigBtn, "TConfigFormESP.UndoConfigBtnClick", &TConfigFormESP::UndoConfigBtnClick);
  button(SetSerialBtn, "TConfigFormESP.SetSerialBtnClick", &TConfigFormESP::SetSerialBtnClick);
  button(WriteIniBtn, "TConfigFormESP.WriteIniBtnClick", &TConfigFormESP::WriteIniBtnClick);
  button(ReadIniBtn, "TConfigFormESP.ReadIniBtnClick", &TConfigFormESP::ReadIniBtnClick);
}

// Shows or hides the expert controls. The "Serial" group is not switched here: ShowDefaults passes
// FProfi to SerialGroupView, so a new mode reaches that group with the next configuration that
// gets there.
void TConfigFormESP::SetExpertMode(bool Profi) {
  FProfi = Profi;
  // The list type is spelled out because the pointers have different classes, from which no common
  // element type can be deduced.
  for (QWidget* w : std::initializer_list<QWidget*>{SetSerialBtn, GbHardFeatureProfi,
                                                    gbCustomerProfi, gbReservedProfi, ClearBtn,
                                                    ForceBtn, ReadIniBtn, WriteIniBtn}) {
    w->setVisible(Profi);
  }
  if (!Profi) {
    // The left column alone, with the margin on its right that it has on
    // its left: a group flush with the window's edge loses its border.
    gbConfig->resize(gbIP->width(), gbConfig->height());
    // 8 + 512 + 8 = 528 pixels. The width is derived from gbIP, so it follows if that group is
    // resized. The height stays.
    setFixedSize(gbIP->x() + gbIP->width() + gbIP->x(), height());
  }
}

void TConfigFormESP::LogBounds(const std::string& prefix) {
  Log(FLogId, prefix + ControlBoundsToStr(x(), y(), width(), height()));
}

// Logs the bounds before and after the stored position is applied, so the log shows what the
// settings changed. SaveSettings uses the same two keys.
void TConfigFormESP::LoadSettings(TAppSettings& Settings) {
  LogBounds("TConfigFormESP.LoadSettings Bounds=");
  LoadPosition(Settings, kConfigESPLeft, kConfigESPTop);
  Log(FLogId, "TConfigFormESP.LoadSettings SetBounds: l=" + std::to_string(x()) +
                  ", t=" + std::to_string(y()));
  LogBounds("TConfigFormESP.LoadSettings END Bounds=");
}

void TConfigFormESP::SaveSettings(TAppSettings& Settings) {
  SavePosition(Settings, kConfigESPLeft, kConfigESPTop);
}

// Both edits stand for the one NickName of the record. The host name can be edited only on the LAN
// side and the nick name is shown only on the USB side; CheckInvalidInputs picks the edit to focus
// by the same rule.
void TConfigFormESP::ShowProcessor(TUp_ProcessorType Upp) {
  HostNameEdit->setEnabled(Upp == upp_LAN);
  GbNickName->setVisible(Upp == upp_USB);
}

// The number is the version times 100: 109 is the 1.09 named in the note on the start condition.
// With 113, clearing and the start condition are offered, but the PPI group and the read-only
// values stay hidden. CheckInvalidInputs later asks whether GbPPI is hidden, so this choice also
// affects the check.
void TConfigFormESP::SetFirmwareVersion(int Version) {
  ClearBtn->setEnabled(Version >= 108);
  GbHard24_31->setVisible(Version >= 109);
  const bool extended = Version >= 114;
  GbPPI->setVisible(extended);
  for (QLabel* l : NVSIntLbl) l->setVisible(extended);
  Log(FLogId, Prefix("SetFirmwareVersion ") + std::to_string(Version));
}

// With false, holds a change and turns the value controls red, whether or not their values differ
// from the device's. With true, only the colours go back; the changed state is left as it is.
void TConfigFormESP::SetChangeColours(bool Unchanged) {
  if (!Unchanged) MarkChanged();
  const bool red = !Unchanged;
  for (QAbstractButton* b : FBoxes) SetColour(b, red);
  for (QWidget* w : std::initializer_list<QWidget*>{ComboHardMode, ComboHardIntervall,
                                                    ComboRefClock, comboPPIInterval, CbPPIuser,
                                                    LabelSerialNumber, NVSString1Edit}) {
    SetColour(w, red);
  }
  for (auto& f : FFiltered) SetColour(f.first, red);
}

// Copies texts as typed, without converting them, so that a bad number reaches CheckConfigInputs
// and can be reported there. A list with nothing chosen gives the index -1.
TConfigESPView TConfigFormESP::View() const {
  TConfigESPView v;
  v.SerialNumber = S(LabelSerialNumber->text());
  v.PasswordEnabled = PasswordEdit->isEnabled();
  v.Password = S(PasswordEdit->text());
  v.IpAddress = S(IpAddressEdit->text());
  v.Subnetmask = S(SubnetmaskEdit->text());
  v.Gateway = S(GatewayEdit->text());
  v.CANRxID = S(CANRxIDEdit->text());
  v.CANTxID = S(CANTxIDEdit->text());
  v.CANRxExtended = cbCANRxExtended->isChecked();
  v.CANTxExtended = cbCANTxExtended->isChecked();
  v.BaudRate = S(BaudRateEdit->text());
  v.HostName = S(HostNameEdit->text());
  v.NickName = S(NickNameEdit->text());
  for (int i = 0; i < 8; ++i) v.HardBits[i] = HardBoxes[i]->isChecked();
  v.RefClock = ComboRefClock->currentIndex();
  v.HardUser = RbHardUser->isChecked();
  v.HardMode = ComboHardMode->currentIndex();
  v.HardInterval = ComboHardIntervall->currentIndex();
  v.HardFeature32 = S(HardFeature32Edit->text());
  v.Customer = S(CustomerEdit->text());
  v.NVSInt9 = S(NVSInt9Edit->text());
  v.NVSString1 = S(NVSString1Edit->text());
  v.PPIUser = CbPPIuser->isChecked();
  v.PPIInterval = comboPPIInterval->currentIndex();
  v.PPIOffset = S(PPIoffsetEdit->text());
  for (int i = 0; i < 5; ++i) v.ReadOnly[i] = S(NVSIntLbl[i]->text());
  return v;
}

// Fills only the controls that belong to the hardware features, so ShowHardFeatures can use it
// without touching other inputs. Setting box 6 also moves the IP radio buttons through
// CheckBoxClick.
void TConfigFormESP::ApplyHardView(const TConfigESPView& v) {
  for (int i = 0; i < 8; ++i) HardBoxes[i]->setChecked(v.HardBits[i]);
  ComboRefClock->setCurrentIndex(v.RefClock);
  (v.HardUser ? RbHardUser : RbHardDefault)->setChecked(true);
  // Set explicitly because RbHardClick runs only when the radio button really changes. If the
  // right one was checked already, no signal comes and the lists would keep their earlier state.
  ComboHardMode->setEnabled(v.HardUser);
  ComboHardIntervall->setEnabled(v.HardUser);
  ComboHardMode->setCurrentIndex(v.HardMode);
  ComboHardIntervall->setCurrentIndex(v.HardInterval);
  HardFeature32Edit->setText(Q(v.HardFeature32));
}

// Does not enable the address inputs itself. That follows from box 6 in ApplyHardView: its handler
// checks the matching radio button, and RbIPClick switches the inputs. Colours that the handlers
// set on the way are for the caller to settle afterwards.
void TConfigFormESP::ApplyView(const TConfigESPView& v) {
  LabelSerialNumber->setText(Q(v.SerialNumber));
  PasswordEdit->setEnabled(v.PasswordEnabled);
  PasswordEdit->setText(Q(v.Password));
  LabelPasswordHint->setVisible(!v.PasswordEnabled);
  IpAddressEdit->setText(Q(v.IpAddress));
  SubnetmaskEdit->setText(Q(v.Subnetmask));
  GatewayEdit->setText(Q(v.Gateway));
  CANRxIDEdit->setText(Q(v.CANRxID));
  cbCANRxExtended->setChecked(v.CANRxExtended);
  CANTxIDEdit->setText(Q(v.CANTxID));
  cbCANTxExtended->setChecked(v.CANTxExtended);
  BaudRateEdit->setText(Q(v.BaudRate));
  HostNameEdit->setText(Q(v.HostName));
  NickNameEdit->setText(Q(v.NickName));
  ApplyHardView(v);
  CustomerEdit->setText(Q(v.Customer));
  NVSInt9Edit->setText(Q(v.NVSInt9));
  NVSString1Edit->setText(Q(v.NVSString1));
  CbPPIuser->setChecked(v.PPIUser);
  comboPPIInterval->setCurrentIndex(v.PPIInterval);
  PPIoffsetEdit->setText(Q(v.PPIOffset));
  for (int i = 0; i < 5; ++i) NVSIntLbl[i]->setText(Q(v.ReadOnly[i]));
}

// Starts from what the controls show now, lets ShowHardFeatureValues work on that view and applies
// only the hardware part. Edits elsewhere, such as a typed IP address, stay as they are.
void TConfigFormESP::ShowHardFeatures(const TQZ_FlashVariables& Config) {
  TConfigESPView v = View();
  ShowHardFeatureValues(Config, v);
  ApplyHardView(v);
}

// `Config` need not be the device's record: ClearConfig passes a blank one while FFlash stays. The
// box handlers run during ApplyView and compare with FFlash, so for a valid record the colours are
// reset after it, not before.
void TConfigFormESP::ShowConfig(const TQZ_FlashVariables& Config) {
  ShowSerialNumber(Config);
  TConfigESPView v;
  ShowConfigValues(Config, FFlash, v);
  ApplyView(v);
  if (Config.Valid) {
    SetChangeColours(true);
    EnableUI();
  }
  // Showing any record ends a pending clear. ClearConfig therefore sets the flag again after its
  // call of ShowConfig.
  FClearAll = false;
}

// Has to run after ShowConfig, which resets the colours of a valid record; otherwise the red marks
// of the defaults set here would be lost.
void TConfigFormESP::ShowDefaults(const TQZ_FlashVariables& Config) {
  const std::string p = Prefix("SetConfig");
  // Both name edits get the default because they stand for the same value, but only the one in use
  // for the processor shown turns red. The default counts as a change, since the device does not
  // hold it yet.
  if (TakeDefaultNickName(Config)) {
    HostNameEdit->setText(kDefaultNickName);
    NickNameEdit->setText(kDefaultNickName);
    SetColour(FUpp == upp_LAN ? HostNameEdit : NickNameEdit, true);
    MarkChanged();
  }
  const TSerialGroupView serial = SerialGroupView(Config, FFlash, FProfi);
  gbSerial->setVisible(serial.Shown);
  // The edit is emptied when the group is hidden, so that no baud rate of an earlier device stays
  // behind where nobody sees it but View() still reads it.
  if (!serial.Shown) {
    BaudRateEdit->clear();
    return;
  }
  // The rate shown did not come from the device, so it is logged, marked red and held as a change.
  if (serial.Defaulted) {
    Log(FLogId, p + " BaudRate old=0 new=" + std::to_string(serial.BaudRate));
    SetColour(BaudRateEdit, true);
    MarkChanged();
  }
  BaudRateEdit->setText(QString::number(serial.BaudRate));
}

// Has a side effect beyond filling `Config`: when BuildConfig reports no changes, the changed
// state is cleared. WriteIniBtnClick calls it too, so the same can happen when an INI file is
// written.
void TConfigFormESP::GetConfig(TQZ_FlashVariables& Config) {
  bool no_changes = false;
  Config = BuildConfig(View(), FFlash, FUpp, FClearAll, FLogId, no_changes);
  if (no_changes) MarkUnchanged();
}

void TConfigFormESP::CheckInvalidInputs(std::string& ErrText) {
  // isHidden tells whether the group itself was hidden, as SetFirmwareVersion does for versions
  // below 114. isVisible would also be false while the whole window is closed.
  const TConfigCheckResult r =
      CheckConfigInputs(View(), FFlash, FUpp, FClearAll, !GbPPI->isHidden(), FLogId);
  ErrText = r.ErrText;
  // The edit of each field that a check can fail; the name is the host
  // name's edit on the LAN side.
  const std::pair<TConfigField, QWidget*> edits[] = {
      {TConfigField::Password, PasswordEdit},
      {TConfigField::IpAddress, IpAddressEdit},
      {TConfigField::Subnetmask, SubnetmaskEdit},
      {TConfigField::Gateway, GatewayEdit},
      {TConfigField::CANRxID, CANRxIDEdit},
      {TConfigField::CANTxID, CANTxIDEdit},
      {TConfigField::HardFeature32, HardFeature32Edit},
      {TConfigField::BaudRate, BaudRateEdit},
      {TConfigField::Customer, CustomerEdit},
      {TConfigField::NVSInt9, NVSInt9Edit},
      {TConfigField::PPIOffset, PPIoffsetEdit},
      {TConfigField::Name, FUpp == upp_LAN ? HostNameEdit : NickNameEdit},
      {TConfigField::NVSString1, NVSString1Edit},
  };
  // Stays null when the result names no field from the table, and the focus then remains where it
  // is.
  QWidget* focus = nullptr;
  for (const auto& [field, edit] : edits) {
    if (field == r.Focus) focus = edit;
  }
  if (focus != nullptr) focus->setFocus(Qt::OtherFocusReason);
}

// The setChecked calls run the click handlers, which compare with FFlash as it stands at that
// moment, so the colours they leave depend on what FFlash holds when this is called.
void TConfigFormESP::ClearDisplay() {
  Log(FLogId, Prefix("ClearDisplay"));
  for (QLineEdit* e : {PasswordEdit, IpAddressEdit, SubnetmaskEdit, GatewayEdit, CANRxIDEdit,
                       CANTxIDEdit, BaudRateEdit, HostNameEdit, NickNameEdit, CustomerEdit,
                       HardFeature32Edit, NVSInt9Edit, NVSString1Edit}) {
    e->clear();
  }
  LabelSerialNumber->clear();
  for (QLabel* l : NVSIntLbl) l->clear();
  cbCANRxExtended->setChecked(false);
  cbCANTxExtended->setChecked(false);
  // Clearing box 6 also brings back RbDynamicIP and disables the address inputs, so neither needs
  // a line here.
  for (QCheckBox* b : HardBoxes) b->setChecked(false);
  ComboRefClock->setCurrentIndex(kNoEntry);
  // If the user-defined start condition was chosen, this runs RbHardClick, which disables the two
  // lists as well.
  RbHardDefault->setChecked(true);
  // The start condition's and the PPI's choices too: none of an earlier
  // device may stay in view.
  ComboHardMode->setCurrentIndex(kNoEntry);
  ComboHardIntervall->setCurrentIndex(kNoEntry);
  CbPPIuser->setChecked(false);
  comboPPIInterval->setCurrentIndex(kNoEntry);
  PPIoffsetEdit->clear();
  DisableUI();
}

// The labels are switched along with their edits so that the whole row looks disabled.
void TConfigFormESP::SetAddressInputsEnabled(bool on) {
  for (QWidget* w : std::initializer_list<QWidget*>{LabelIpAddress, LabelSubnetmask, LabelGateway,
                                                    IpAddressEdit, SubnetmaskEdit, GatewayEdit}) {
    w->setEnabled(on);
  }
}

// Takes the colour from box 6, which holds the real setting: if it is marked, the radio button
// that matches its state turns red. The box must have been coloured before this is called.
void TConfigFormESP::ColourIPRadios() {
  QCheckBox* box = HardBoxes[6];
  if (IsMarked(box)) {
    SetColour(box->isChecked() ? static_cast<QWidget*>(RbStaticIP) : RbDynamicIP, true);
  } else {
    SetColour(RbStaticIP, false);
    SetColour(RbDynamicIP, false);
  }
}

// Compares the box with the device's bit. If HardFeature is 0x48, box 6 tests 0x48 & 64 = 64, so
// the device has it on; unchecking it turns it red and holds a change. Checking it again removes
// the red, but the changed state stays.
void TConfigFormESP::CheckBoxClick(QCheckBox* box) {
  bool device = false;
  if (box == cbCANRxExtended) {
    device = (FFlash.CANRxID & kExtendedBit) != 0;
  } else if (box == cbCANTxExtended) {
    device = (FFlash.CANTxID & kExtendedBit) != 0;
  } else if (box == CbPPIuser) {
    device = GetPPIUser(FFlash);
  } else {
    device = (FFlash.HardFeature & box->property("tag").toInt()) != 0;
  }
  const bool differs = device != box->isChecked();
  SetColour(box, differs);
  if (differs) MarkChanged();
  // Box 6 and the radio pair follow each other. This does not loop: the radio button's handler
  // sets the box to the value it already has, and an unchanged box emits no signal.
  if (box == HardBoxes[6]) {
    (box->isChecked() ? RbStaticIP : RbDynamicIP)->setChecked(true);
    ColourIPRadios();
  }
}

// Entered by a click or from CheckBoxClick. After a click on "static IP" the box was off, so
// `before` differs and the radio buttons are coloured here. Coming from the box, the states are
// equal and CheckBoxClick does the colouring once this returns.
void TConfigFormESP::RbIPClick(QRadioButton* rb) {
  QCheckBox* box = HardBoxes[6];
  const bool before = box->isChecked();
  box->setChecked(rb == RbStaticIP);
  SetAddressInputsEnabled(box->isChecked());
  if (before != box->isChecked()) ColourIPRadios();
}

// Any start condition other than 0 in the device counts as user defined. Only the chosen button
// can be red, so the other one is reset each time, and the two lists are usable only for the
// user-defined choice.
void TConfigFormESP::RbHardClick(QRadioButton* rb) {
  const bool device_user = GetHardStartCondition(FFlash) != 0;
  const bool differs = RbHardUser->isChecked() != device_user;
  SetColour(rb, differs);
  if (differs) MarkChanged();
  SetColour(rb == RbHardUser ? RbHardDefault : RbHardUser, false);
  ComboHardMode->setEnabled(RbHardUser->isChecked());
  ComboHardIntervall->setEnabled(RbHardUser->isChecked());
}

// Returning true keeps the key from the edit. Events other than key presses, and objects that are
// not in FFiltered, go on to the base class.
bool TConfigFormESP::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  for (auto& f : FFiltered) {
    if (f.first == watched) {
      bool handled = false;
      UiSlot(FLogId, "TConfigFormESP.KeyPress",
             [&] { handled = FilterEditKey(f.first, f.second, static_cast<QKeyEvent*>(event)); });
      return handled;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// setText does not emit textEdited, so restoring a value does not count as a new change. For a CAN
// ID the edit shows only part of the value, so the box with bit 31 has to be restored along with
// it.
void TConfigFormESP::RestoreDeviceValue(QLineEdit* edit) {
  edit->setText(DeviceText(edit));
  if (edit == CANRxIDEdit || edit == CANTxIDEdit) {
    const uint32_t id = edit == CANRxIDEdit ? FFlash.CANRxID : FFlash.CANTxID;
    (edit == CANRxIDEdit ? cbCANRxExtended : cbCANTxExtended)->setChecked((id & kExtendedBit) != 0);
  }
}

// The counterpart of each edit in FFlash, in the form in which the edit shows it. Host name and
// nick name share one field. An edit that is not listed gives an empty text.
QString TConfigFormESP::DeviceText(const QLineEdit* edit) const {
  if (edit == PasswordEdit) return Q(Hex8(FFlash.Password));
  if (edit == CANRxIDEdit) return Q(Hex8(FFlash.CANRxID & ~kExtendedBit));
  if (edit == CANTxIDEdit) return Q(Hex8(FFlash.CANTxID & ~kExtendedBit));
  if (edit == HardFeature32Edit) return Q(Hex8(FFlash.HardFeature32));
  // The cast keeps the bits of a signed field, so -1 goes to Hex8 as 0xFFFFFFFF.
  if (edit == CustomerEdit) return Q(Hex8(static_cast<uint32_t>(FFlash.Customer)));
  if (edit == NVSInt9Edit) return Q(Hex8(static_cast<uint32_t>(FFlash.ReservedInt9)));
  if (edit == IpAddressEdit) return Q(FFlash.IpAddress);
  if (edit == SubnetmaskEdit) return Q(FFlash.Subnetmask);
  if (edit == GatewayEdit) return Q(FFlash.Gateway);
  if (edit == HostNameEdit || edit == NickNameEdit) return Q(FFlash.NickName);
  if (edit == BaudRateEdit) return QString::number(GetBaudRate(FFlash));
  if (edit == PPIoffsetEdit) return QString::number(GetPPIOffset(FFlash));
  return QString();
}

// Only changes what is shown; FFlash keeps the device's values. The order counts: ShowConfig may
// reset the colours and clears FClearAll, so the red marks and the flag must come after it. The
// flag then tells CheckConfigInputs and BuildConfig that the whole record is meant to be cleared.
void TConfigFormESP::ClearConfig() {
  TQZ_FlashVariables zero;
  ZeroFlashVariables(zero);
  // Carried over from the device so that the blank record does not change the access to the
  // password.
  zero.PasswordAccess = FFlash.PasswordAccess;
  ShowConfig(zero);
  SetChangeColours(false);
  FClearAll = true;
}

// Works on a copy of the device's record, so FFlash stays intact. Boxes that go off although the
// device has the bit on turn red through CheckBoxClick.
void TConfigFormESP::ClearHWBtnClick() {
  TQZ_FlashVariables r = FFlash;
  r.HardFeature = 0;
  r.HardFeature32 = 0;
  ShowHardFeatures(r);
}

// Alters no value: it marks everything as changed, so that a record equal to the device's can
// still be written.
void TConfigFormESP::ForceBtnClick() {
  SetChangeColours(false);
}

// On Cancel nothing is touched. After OK the new password replaces the text in the edit, and it is
// coloured by hand because setText does not run the edit's change handler.
void TConfigFormESP::SetSerialBtnClick() {
  TSerialNumberRequest request;
  request.Password = S(PasswordEdit->text());
  if (!AskSerialNumber(request)) return;
  PasswordEdit->setText(Q(Hex8(request.NewPassword)));
  SetColour(PasswordEdit, true);
}

// The file name is asked first and a cancelled dialog ends the call before GetConfig, which could
// clear the changed state.
void TConfigFormESP::WriteIniBtnClick() {
  const std::string name = ChooseIniFile ? ChooseIniFile(true) : std::string();
  if (name.empty()) return;
  TAppSettings store;
  TQZ_FlashVariables config;
  GetConfig(config);  // a text that does not convert ends here, before any file
  WriteConfigIni(store, config);
  store.SaveAs(name);
}

// All or nothing: each check that fails reports its error and returns before a control is touched.
// The values then only fill the editor. FFlash keeps the device's record, and the password is not
// taken from the file.
void TConfigFormESP::ReadIniBtnClick() {
  const std::string name = ChooseIniFile ? ChooseIniFile(false) : std::string();
  if (name.empty()) return;
  std::error_code ec;
  // The overload with an error code returns false instead of throwing, so a path that cannot be
  // examined ends in the same message as a missing file.
  if (!std::filesystem::is_regular_file(name, ec)) {
    UiDialogs().ErrorBox(Q("File \"" + name + "\" not found"));
    return;
  }
  TAppSettings store;
  store.LoadFromFile(name);
  if (store.LastError != 0) {
    UiDialogs().ErrorBox(Q("Cannot read file \"" + name + "\""));
    return;
  }
  TConfigIniValues v;
  std::string error;
  if (!ReadConfigIni(store, v, error)) {
    Log(FLogId, std::string(kName) + ".ReadIniBtnClick " + error);
    UiDialogs().ErrorBox(Q(error));
    return;
  }
  // Every value converted: only now are the controls filled.
  IpAddressEdit->setText(Q(v.IpAddress));
  SubnetmaskEdit->setText(Q(v.Subnetmask));
  GatewayEdit->setText(Q(v.Gateway));
  CANRxIDEdit->setText(Q(Hex8(v.CANrx & ~kExtendedBit)));
  cbCANRxExtended->setChecked((v.CANrx & kExtendedBit) != 0);
  CANTxIDEdit->setText(Q(Hex8(v.CANtx & ~kExtendedBit)));
  cbCANTxExtended->setChecked((v.CANtx & kExtendedBit) != 0);
  HostNameEdit->setText(Q(v.NickName));
  NickNameEdit->setText(Q(v.NickName));
  // Starts from the device's record because ShowHardFeatures takes a whole one; only the two
  // hardware fields are replaced by those of the file.
  TQZ_FlashVariables prepared = FFlash;
  // Only bits 7..0 have boxes, so higher bits are cut off: 0x148 becomes 0x48.
  prepared.HardFeature = static_cast<uint16_t>(v.HardFeature & 0xFF);
  prepared.HardFeature32 = v.HardFeature32;
  ShowHardFeatures(prepared);
  CustomerEdit->setText(Q(Hex8(v.Customer)));
  prepared.ReservedInt9 = static_cast<int32_t>(v.Reserved);
  NVSInt9Edit->setText(Q(Hex8(v.Reserved)));
  NVSString1Edit->setText(Q(v.ReservedString));
  // With bit 3, "Serial", set, the reserved number holds the baud rate divided by 100: 1152 gives
  // 115200. The 64-bit product keeps a large number from wrapping before it is shown.
  if ((v.HardFeature & 0x08) != 0) {
    BaudRateEdit->setText(QString::number(static_cast<int64_t>(v.Reserved) * 100));
  }
  // A scratch record: the PPI getters take a whole record but here only its PPI field is filled,
  // so user flag, interval and offset all come from the file's one number.
  TQZ_FlashVariables ppi;
  ppi.PPI = static_cast<int32_t>(v.PPI);
  CbPPIuser->setChecked(GetPPIUser(ppi));
  const int interval = GetPPIInterval(ppi);
  // An interval beyond the list leaves the choice empty instead of picking a wrong entry.
  comboPPIInterval->setCurrentIndex(interval < kIntervalCount ? interval : kNoEntry);
  PPIoffsetEdit->setText(QString::number(GetPPIOffset(ppi)));
  // Comes last because the box handlers have coloured by comparison with the device, while the
  // texts set from code have no mark at all. Now everything read counts as changed.
  SetChangeColours(false);
}
