// The main window's layout: its groups, panels and controls in their places
// (design size, fonts, captions, default states), the menu, and the names of
// the information labels.
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenuBar>
#include <QVBoxLayout>

#include "main_form.h"
#include "ui_slot.h"

namespace {

// Builds the main window's widgets in code and wires its menu and radio buttons to their handlers.
// BuildLayout stacks the groups from top to bottom, then sets fonts and margins for all of them,
// creates the timers and connects the signals last, so that setting the default states starts no
// handler. The information panels come from MakeInfoPanel, which names each value label by panel,
// row and column; BindInfoLabels finds the labels by these names and stores them in the window's
// members. The two must therefore agree on the name format and the row order.
QFont GroupFont(bool bold) {
  QFont f("Tahoma");
  f.setPixelSize(11);
  f.setBold(bold);
  return f;
}

// The group caption is bold, its contents are not.
QGroupBox* MakeGroup(QWidget* parent, const char* name, const char* caption) {
  auto* group = new QGroupBox(caption, parent);
  group->setObjectName(name);
  // Child widgets inherit this font, so the contents turn bold as well until UnboldChildren resets
  // them.
  group->setFont(GroupFont(true));
  return group;
}

// Searches all levels below the group, but not the group itself, whose caption stays bold. It
// reaches only children that exist already, so it must run after the group is filled. A widget
// with another font family keeps its font.
void UnboldChildren(QWidget* group) {
  for (QWidget* w : group->findChildren<QWidget*>()) {
    if (w->font().bold() && w->font().family() == "Tahoma") w->setFont(GroupFont(false));
  }
}

// Hands the widget back with its own type, so that it can be created, named and stored in a member
// in one expression.
template <typename W>
W* Named(W* widget, const char* name) {
  widget->setObjectName(name);
  return widget;
}

// A panel of value labels showing "-": one row per caption, one value column
// per column caption.
QWidget* MakeInfoPanel(QWidget* parent, const char* name, const std::vector<const char*>& rows,
                       const std::vector<const char*>& columns) {
  auto* panel = Named(new QWidget(parent), name);
  auto* grid = new QGridLayout(panel);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setVerticalSpacing(0);
  grid->setHorizontalSpacing(12);
  for (size_t c = 0; c < columns.size(); ++c) {
    // An empty caption adds no heading, yet the value column still exists. Values start in grid
    // row 1 either way, so panels with and without headings are addressed alike.
    if (columns[c][0] != '\0') grid->addWidget(new QLabel(columns[c], panel), 0, int(c) + 1);
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    grid->addWidget(new QLabel(rows[r], panel), int(r) + 1, 0);
    for (size_t c = 0; c < columns.size(); ++c) {
      auto* value = new QLabel("-", panel);
      // BindInfoLabels looks the label up by this name. Its numbers count values from zero, while
      // the grid position is one higher in both directions: "PnlInfoProfi.2.1" is the LAN value of
      // the third caption and lies in grid row 3, column 2.
      value->setObjectName(QString("%1.%2.%3").arg(name).arg(r).arg(c));
      grid->addWidget(value, int(r) + 1, int(c) + 1);
    }
  }
  // Column 0 holds the captions, so this index is the last value column. It takes the spare width
  // and the columns before it stay narrow: with USB and LAN, column 2 stretches.
  grid->setColumnStretch(int(columns.size()), 1);
  return panel;
}

}  // namespace

void TMainForm::BuildLayout() {
  resize(kDesignWidth, kDesignHeight);
  move(TWindowPlacer::DesignPosition());
  auto* central = new QWidget(this);
  setCentralWidget(central);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(4, 2, 4, 4);
  column->setSpacing(2);

  GbFunction = MakeGroup(central, "GbFunction", "Select Function");
  {
    auto* row = new QHBoxLayout(GbFunction);
    // Radio buttons exclude each other within one parent. The functions sit in this widget and the
    // transports in PnlSub, so that checking a transport does not uncheck the function.
    auto* left = new QWidget(GbFunction);
    auto* l = new QHBoxLayout(left);
    l->setContentsMargins(0, 0, 0, 0);
    RbFirmware = Named(new QRadioButton("Firmware Update", left), "RbFirmware");
    RbConfig = Named(new QRadioButton("Firmware Configuration", left), "RbConfig");
    RbFpga = Named(new QRadioButton("FPGA Update", left), "RbFpga");
    RbFactory = Named(new QRadioButton("Factory", left), "RbFactory");
    for (QRadioButton* b : {RbFirmware, RbConfig, RbFpga, RbFactory}) l->addWidget(b);
    // Nothing is connected yet, so this default does not run FunctionClick on a half-built window.
    // The same holds for RbBoth below.
    RbFirmware->setChecked(true);
    PnlSub = Named(new QWidget(GbFunction), "PnlSub");
    auto* s = new QHBoxLayout(PnlSub);
    s->setContentsMargins(0, 0, 0, 0);
    RbBoth = Named(new QRadioButton("Both", PnlSub), "RbBoth");
    RbUSB = Named(new QRadioButton("USB", PnlSub), "RbUSB");
    RbLAN = Named(new QRadioButton("LAN", PnlSub), "RbLAN");
    for (QRadioButton* b : {RbBoth, RbUSB, RbLAN}) s->addWidget(b);
    RbBoth->setChecked(true);
    row->addWidget(left);
    row->addStretch();
    row->addWidget(PnlSub);
  }
  column->addWidget(GbFunction);

  GbDevice = MakeGroup(central, "GbDevice", "Select Device");
  {
    auto* row = new QHBoxLayout(GbDevice);
    PnlUsb = Named(new QWidget(GbDevice), "PnlUsb");
    auto* u = new QHBoxLayout(PnlUsb);
    u->setContentsMargins(0, 0, 0, 0);
    u->addWidget(new QLabel("USB", PnlUsb));
    ComboUsb = Named(new QComboBox(PnlUsb), "ComboUsb");
    ComboUsb->setMinimumWidth(150);
    BtnRefreshUsb = Named(new QPushButton("Refresh", PnlUsb), "BtnRefreshUsb");
    BtnReopenUsb = Named(new QPushButton("Reopen", PnlUsb), "BtnReopenUsb");
    // The list takes the spare width of its panel; the caption and the buttons keep their own
    // size.
    u->addWidget(ComboUsb, 1);
    u->addWidget(BtnRefreshUsb);
    u->addWidget(BtnReopenUsb);
    PnlLan = Named(new QWidget(GbDevice), "PnlLan");
    auto* n = new QHBoxLayout(PnlLan);
    n->setContentsMargins(0, 0, 0, 0);
    n->addWidget(new QLabel("LAN", PnlLan));
    ComboNet = Named(new QComboBox(PnlLan), "ComboNet");
    ComboNet->setMinimumWidth(150);
    BtnReopenLan = Named(new QPushButton("Reopen", PnlLan), "BtnReopenLan");
    n->addWidget(ComboNet, 1);
    n->addWidget(BtnReopenLan);
    row->addWidget(PnlUsb, 1);
    row->addWidget(PnlLan, 1);
  }
  column->addWidget(GbDevice);

  GbDeviceInfo = MakeGroup(central, "GbDeviceInfo", "Device Info");
  {
    // Overlaid: the build shows one of them on top of the others.
    auto* stack = new QGridLayout(GbDeviceInfo);
    PnlInfoProfi = MakeInfoPanel(GbDeviceInfo, "PnlInfoProfi",
                                 {"Serial number", "Hardware", "IP address / USB name", "Firmware",
                                  "FPGA code", "MAC address"},
                                 {"USB", "LAN"});
    PnlDeviceInfo = MakeInfoPanel(
        GbDeviceInfo, "PnlDeviceInfo",
        {"Serial number", "Hardware", "IP address", "Firmware", "FPGA code", "MAC address"}, {""});
    PnlInfoFPGA =
        MakeInfoPanel(GbDeviceInfo, "PnlInfoFPGA", {"Hardware", "Serial number", "Firmware"}, {""});
    for (QWidget* panel : {PnlDeviceInfo, PnlInfoProfi, PnlInfoFPGA}) {
      // The panels share one grid cell, so the one on top needs a filled background, or the labels
      // of those beneath would show through.
      panel->setAutoFillBackground(true);
      stack->addWidget(panel, 0, 0);
    }
  }
  column->addWidget(GbDeviceInfo);
  // Needs the panels made above, and must come before any code that writes to the information
  // labels, as it sets their pointers.
  BindInfoLabels();

  GbFpga = MakeGroup(central, "GbFpga", "Device FPGA");
  {
    auto* row = new QHBoxLayout(GbFpga);
    row->addWidget(new QLabel("FPGA type", GbFpga));
    LblFpgaType = Named(new QLabel("unknown", GbFpga), "LblFpgaType");
    row->addWidget(LblFpgaType);
    auto* id_caption = new QLabel("Device-ID", GbFpga);
    id_caption->setToolTip("Coldfire cannot read the device ID on Altera FPGAs");
    row->addWidget(id_caption);
    LblFpgaDeviceId = Named(new QLabel("unknown", GbFpga), "LblFpgaDeviceId");
    LblFpgaDeviceId->setToolTip(id_caption->toolTip());
    row->addWidget(LblFpgaDeviceId);
    CbFpgaErase = Named(new QCheckBox("Erase FPGA", GbFpga), "CbFpgaErase");
    CbFpgaProgram = Named(new QCheckBox("Program FPGA", GbFpga), "CbFpgaProgram");
    CbFpgaVerify = Named(new QCheckBox("Verify FPGA", GbFpga), "CbFpgaVerify");
    // Program and Verify are on by default, Erase is off. The boxes are later connected through
    // clicked, which setChecked does not emit, so checking them from code does not run
    // SelectFpgaActionClick.
    CbFpgaProgram->setChecked(true);
    CbFpgaVerify->setChecked(true);
    for (QCheckBox* b : {CbFpgaErase, CbFpgaProgram, CbFpgaVerify}) row->addWidget(b);
    LblFpgaCodeCaption = Named(new QLabel("FPGA Code", GbFpga), "LblFpgaCodeCaption");
    LblFpgaUserCode = Named(new QLabel("-", GbFpga), "LblFpgaUserCode");
    // Hidden widgets take no room in the row, so caption and value have to be shown together.
    LblFpgaCodeCaption->setVisible(false);
    LblFpgaUserCode->setVisible(false);
    row->addWidget(LblFpgaCodeCaption);
    row->addWidget(LblFpgaUserCode);
    row->addStretch();
  }
  // FunctionClick shows this group for ft_fpga only. The column closes up while it is hidden.
  GbFpga->setVisible(false);
  column->addWidget(GbFpga);

  GbFile = MakeGroup(central, "GbFile", "Select File");
  {
    auto* box = new QVBoxLayout(GbFile);
    // Made without a parent because GbFile already has its layout; addLayout below passes the row
    // to that one.
    auto* row = new QHBoxLayout();
    ComboFile = Named(new QComboBox(GbFile), "ComboFile");
    BtnBrowse = Named(new QPushButton("Browse", GbFile), "BtnBrowse");
    row->addWidget(ComboFile, 1);
    row->addWidget(BtnBrowse);
    box->addLayout(row);
    PnlFileFpga = Named(new QWidget(GbFile), "PnlFileFpga");
    auto* f = new QHBoxLayout(PnlFileFpga);
    f->setContentsMargins(0, 0, 0, 0);
    LblFileFPGAtype = Named(new QLabel("unknown", PnlFileFpga), "LblFileFPGAtype");
    LblFileDeviceID = Named(new QLabel("unknown", PnlFileFpga), "LblFileDeviceID");
    LblFileUserCode = Named(new QLabel("unknown", PnlFileFpga), "LblFileUserCode");
    const std::pair<const char*, QLabel*> file_labels[] = {{"FPGA type", LblFileFPGAtype},
                                                           {"Device-ID", LblFileDeviceID},
                                                           {"HW-Code", LblFileUserCode}};
    for (const auto& [caption, label] : file_labels) {
      f->addWidget(new QLabel(caption, PnlFileFpga));
      f->addWidget(label);
    }
    BtnFileInfo = Named(new QPushButton("Show file info ", PnlFileFpga), "BtnFileInfo");
    BtnFileInfo->setToolTip("Display FPGA file content");
    f->addWidget(BtnFileInfo);
    f->addStretch();
    // Shown by FunctionClick for ft_fpga; for a firmware image the group holds just the list and
    // the Browse button.
    PnlFileFpga->setVisible(false);
    box->addWidget(PnlFileFpga);
  }
  // UpdateControls enables the group whenever the window is idle.
  GbFile->setEnabled(false);
  column->addWidget(GbFile);

  GbProgress = MakeGroup(central, "GbProgress", "Progress");
  {
    auto* box = new QVBoxLayout(GbProgress);
    auto* headings = new QHBoxLayout();
    LblUsbHeading = Named(new QLabel("USB", GbProgress), "LblUsbHeading");
    LblLanHeading = Named(new QLabel("LAN", GbProgress), "LblLanHeading");
    // The shares 1, 2 and 2 put the headings roughly over the grid: in a width of 500 the first
    // 100 stay free above the step names, and USB and LAN are each centred in 200.
    headings->addStretch(1);
    headings->addWidget(LblUsbHeading, 2, Qt::AlignHCenter);
    headings->addWidget(LblLanHeading, 2, Qt::AlignHCenter);
    box->addLayout(headings);
    // Row 0 holds the device names and column 0 the step names. Columns 1 to 3 belong to USB and 4
    // to 6 to LAN, as ResetProgressColumns counts them.
    GridProgress = Named(new QTableWidget(7, 7, GbProgress), "GridProgress");
    GridProgress->horizontalHeader()->hide();
    GridProgress->verticalHeader()->hide();
    GridProgress->verticalHeader()->setDefaultSectionSize(24);
    GridProgress->setEditTriggers(QAbstractItemView::NoEditTriggers);
    GridProgress->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    GridProgress->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Seven rows of 24 make 168 pixels, plus the frame at top and bottom. The scroll bars are off,
    // so a change to the row count or the row height must be made here too, or rows are cut off.
    GridProgress->setFixedHeight(7 * 24 + 2 * GridProgress->frameWidth());
    box->addWidget(GridProgress);
    PnlAction = Named(new QWidget(GbProgress), "PnlAction");
    PnlAction->setFixedHeight(30);
    BtnStart = Named(new QPushButton("Start", PnlAction), "BtnStart");
    BtnCancel = Named(new QPushButton("Cancel", PnlAction), "BtnCancel");
    BtnStart->setEnabled(false);
    // PnlAction has no layout, so both buttons are placed by hand. Cancel comes first, as the
    // place of Start is derived from it: with a Start button 80 wide, Start begins 100 pixels left
    // of Cancel and leaves a gap of 20. FunctionClick repeats this sum when the caption changes.
    BtnCancel->move(kDesignWidth - 130, 2);
    BtnStart->move(BtnCancel->x() - BtnStart->sizeHint().width() - 20, 2);
    box->addWidget(PnlAction);
  }
  column->addWidget(GbProgress);

  GbMessages = MakeGroup(central, "GbMessages", "Messages");
  {
    auto* box = new QVBoxLayout(GbMessages);
    ListBox = Named(new TMessageList(GbMessages), "ListBox");
    // The list takes the height left over; a few rows at the least.
    ListBox->setMinimumHeight(3 * TMessageList::kRowHeight + 2 * ListBox->frameWidth());
    box->addWidget(ListBox);
  }
  // The only group with a stretch factor, so it takes the extra height when the window grows.
  column->addWidget(GbMessages, 1);

  // Runs once all groups are filled, since fonts are reset on existing children only. Each group
  // must have a layout by now, as the pointer is used unchecked.
  for (QGroupBox* g :
       {GbFunction, GbDevice, GbDeviceInfo, GbFpga, GbFile, GbProgress, GbMessages}) {
    UnboldChildren(g);
    g->layout()->setContentsMargins(6, 2, 6, 4);
    g->layout()->setSpacing(4);
  }

  // Both timers are created stopped. BtnStartClick starts this one for an operation, and its own
  // handler stops it after the last run.
  ProgressTimer = Named(new QTimer(this), "ProgressTimer");
  ProgressTimer->setInterval(50);
  // FunctionClick runs it while ft_config is chosen. Each tick calls UpdateControls, so Start
  // follows the edits within about a tenth of a second.
  ConfigTimer = Named(new QTimer(this), "ConfigTimer");
  ConfigTimer->setInterval(100);

  // The handlers run when a button is checked from code as well, as the
  // start-up routine relies on; radio buttons on the checked edge only.
  for (QRadioButton* b : {RbFirmware, RbConfig, RbFpga, RbFactory}) {
    // A switch from RbFirmware to RbFpga emits toggled twice, off for the one and on for the
    // other. Testing the new state makes that a single FunctionClick.
    connect(b, &QRadioButton::toggled, this, [this](bool on) {
      if (on) UiSlot(FLogId, "TMainForm.FunctionClick", [this] { FunctionClick(); });
    });
  }
  for (QRadioButton* b : {RbBoth, RbUSB, RbLAN}) {
    connect(b, &QRadioButton::toggled, this, [this](bool on) {
      if (on) UiSlot(FLogId, "TMainForm.SelectDeviceClick", [this] { SelectDeviceClick(); });
    });
  }
  // Comes last because it connects the buttons, lists and timers made above and gives GridProgress
  // its delegate; a control still missing here would be a bad pointer.
  ConnectOperationControls();
}

void TMainForm::BuildMenu() {
  // All entries made here share one handler, which tells them apart by the action passed along. A
  // new entry therefore needs a case in MenuClick as well as a call here.
  auto make = [this](QMenu* menu, const char* name, const char* caption, bool checkable) {
    QAction* a = menu->addAction(caption);
    a->setObjectName(name);
    a->setCheckable(checkable);
    // Qt flips a checkable entry before it emits triggered, so MenuClick already finds the new
    // state. A setChecked from code does not emit it.
    connect(a, &QAction::triggered, this,
            [this, a] { UiSlot(FLogId, "TMainForm.MenuClick", [this, a] { MenuClick(a); }); });
    return a;
  };
  File1 = Named(menuBar()->addMenu("File"), "File1");
  cmdExit = make(File1, "cmdExit", "Exit", false);
  cmdExit->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
  Window1 = Named(menuBar()->addMenu("Window"), "Window1");
  cmdShowConfig = make(Window1, "cmdShowConfig", "Configuration", false);
  cmdShowFpgaMessages = make(Window1, "cmdShowFpgaMessages", "FPGA Messages", false);
  Help1 = Named(menuBar()->addMenu("Help"), "Help1");
  cmdDebugLog = make(Help1, "cmdDebugLog", "Debug log", true);
  cmdDebugStream = make(Help1, "cmdDebugStream", "Debug Stream", true);
  cmdDebugErrorOnly = make(Help1, "cmdDebugErrorOnly", "Debug error only", true);
  // Made directly rather than with make, since a separator has nothing to trigger.
  N1 = Help1->addSeparator();
  N1->setObjectName("N1");
  cmdAbout = make(Help1, "cmdAbout", "About...", false);
}

// Turns the labels' place names into their final object names and fills the matching members. A
// label no longer answers to its place name afterwards, so this can run only once for each set of
// panels.
void TMainForm::BindInfoLabels() {
  // The label comes in as a reference to the pointer, so the assignment sets the window's member
  // itself. Row and column must exist in the panel: the search result is used without a check.
  const auto bind = [this](QWidget* panel, int row, int col, QLabel*& label, const char* name) {
    label =
        panel->findChild<QLabel*>(QString("%1.%2.%3").arg(panel->objectName()).arg(row).arg(col));
    label->setObjectName(name);
  };
  // Rows: serial, hardware, address or USB name, firmware, FPGA, MAC.
  QLabel** usb[] = {&LblUsbSerialNumber,    &LblUsbHW,   &LblUsbPartnerName,
                    &LblUsbFirmwareVersion, &LblUsbFPGA, &LblUsbMAC};
  // These arrays hold the addresses of the members, and each name array runs parallel to its
  // pointer array. A new row has to be added at the same index in both, and in the captions given
  // to MakeInfoPanel.
  QLabel** net[] = {&LblNetSerialNumber,    &LblNetHW,   &LblNetPartnerName,
                    &LblNetFirmwareVersion, &LblNetFPGA, &LblNetMAC};
  QLabel** common[] = {&LblSerialNumber, &LblHW, &LblIP, &LblFirmwareVersion, &LblFPGA, &LblMAC};
  const char* usb_names[] = {"LblUsbSerialNumber",    "LblUsbHW",   "LblUsbPartnerName",
                             "LblUsbFirmwareVersion", "LblUsbFPGA", "LblUsbMAC"};
  const char* net_names[] = {"LblNetSerialNumber",    "LblNetHW",   "LblNetPartnerName",
                             "LblNetFirmwareVersion", "LblNetFPGA", "LblNetMAC"};
  const char* common_names[] = {"LblSerialNumber",    "LblHW",   "LblIP",
                                "LblFirmwareVersion", "LblFPGA", "LblMAC"};
  // Both panels have six rows in the same order. For r = 2 the USB column gives LblUsbPartnerName,
  // the LAN column LblNetPartnerName, and the single column of PnlDeviceInfo gives LblIP.
  for (int r = 0; r < 6; ++r) {
    bind(PnlInfoProfi, r, 0, *usb[r], usb_names[r]);
    bind(PnlInfoProfi, r, 1, *net[r], net_names[r]);
    bind(PnlDeviceInfo, r, 0, *common[r], common_names[r]);
  }
  // This panel has its own order, with hardware before the serial number, so it cannot share the
  // loop above.
  bind(PnlInfoFPGA, 0, 0, LblFpgaHW, "LblFpgaHW");
  bind(PnlInfoFPGA, 1, 0, LblFpgaSerialNumber, "LblFpgaSerialNumber");
  bind(PnlInfoFPGA, 2, 0, LblFpgaFirmwareVersion, "LblFpgaFirmwareVersion");
}
