/*
 * Edits the protocol settings of every port on a copy of the model in force, with one tab per
 * port. LoadPort fills the widgets from a port record, and ShowPort sets their visibility and
 * enabling from the device generation, the port's name and the session's link kind. ProtocolRule
 * disables the serial controls for protocol keyword 0. On a tab change or at OK, StorePort writes
 * the widgets back into the copy and refuses missing values. Validation then runs before the tab
 * may change, and accept finally applies the copy to the model in force.
 */
#include "operator/gui/out_ports.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTabBar>
#include <QVBoxLayout>
#include <cctype>
#include <cstdio>

#include "operator/core/ui.h"
#include "operator/gui/ctl_session.h"
#include "operator/gui/dialog_registry.h"
#include "operator/model/dialect.h"
#include "operator/model/modver.h"
#include "operator/gui/app_ui.h"
#include "operator/gui/help.h"

namespace pultara::gui {
namespace {

constexpr int kPortsCategory = 4;

// Registers a factory so that the PortParameters menu button opens a new instance of this dialog.
static DialogRegistration reg(MenuButton::PortParameters, [](QWidget* parent) -> QDialog* {
  return new CParameterSchnittstellen(parent);
});

QRadioButton* Radio(QWidget* parent, QButtonGroup* group, int id, int choice, const QString& text) {
  auto* r = new QRadioButton(text, parent);
  r->setObjectName(ControlName(id));
  group->addButton(r, choice);
  return r;
}

// The choice of a button group, -1 none.
int Choice(const QButtonGroup* group) { return group->checkedId(); }

// Qt does not let an exclusive group uncheck its checked button, so exclusivity is lifted while
// everything is cleared. A choice of -1 leaves no button checked. Any other choice must be an id
// that was added to the group.
void SetChoice(QButtonGroup* group, int choice) {
  group->setExclusive(false);
  for (QAbstractButton* b : group->buttons()) b->setChecked(false);
  group->setExclusive(true);
  if (choice >= 0) group->button(choice)->setChecked(true);
}

// Uses isHidden rather than isVisible, so the answer depends only on explicit hiding and not on
// whether the dialog itself is on screen.
bool ShownAndEnabled(const QWidget* w) { return !w->isHidden() && w->isEnabled(); }

}  // namespace

CParameterSchnittstellen::CParameterSchnittstellen(QWidget* parent) : QDialog(parent), copy_(new CModVer) {
  // Without a model in force the copy keeps its default-constructed state.
  if (const CModVer* in_force = ModelInForce()) *copy_ = *in_force;
  setObjectName("id130");
  setWindowTitle(Tx("Protokolleinstellungen für Schnittstellen", "Protocol Setting for each Port"));
  setModal(true);

  tabs_ = new QTabBar(this);
  tabs_->setUsesScrollButtons(false);  // every port's tab readable
  tabs_->setObjectName("id1071");
  protocolLabel_ = new QLabel(Tx("Protokoll:", "Protocol:"), this);
  protocol_ = new QComboBox(this);
  protocol_->setObjectName("id1001");
  baudLabel_ = new QLabel("Baudrate:", this);
  baud_ = new QComboBox(this);
  baud_->setObjectName("id1002");
  socket_ = new QLineEdit(this);
  socket_->setObjectName("id1234");
  socket_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), socket_));
  text_ = new QLabel(this);
  text_->setObjectName("id1232");
  text_->setWordWrap(true);

  auto* parityGroup = new QGroupBox(Tx("Parität", "Parity"), this);
  parityGroup->setObjectName("id1096");
  parityBox_ = parityGroup;
  parity_ = new QButtonGroup(this);
  auto* pl = new QVBoxLayout(parityGroup);
  pl->addWidget(Radio(this, parity_, 1005, 0, Tx("keine", "none")));
  pl->addWidget(Radio(this, parity_, 1006, 1, Tx("gerade", "even")));
  pl->addWidget(Radio(this, parity_, 1007, 2, Tx("ungerade", "odd")));
  auto* bitsGroup = new QGroupBox(Tx("Wortlänge", "Wordlength"), this);
  bitsGroup->setObjectName("id1095");
  bitsBox_ = bitsGroup;
  bits_ = new QButtonGroup(this);
  auto* bl = new QVBoxLayout(bitsGroup);
  bl->addWidget(Radio(this, bits_, 1004, 0, "7 Bit"));
  bl->addWidget(Radio(this, bits_, 1003, 1, "8 Bit"));

  auto* grid = new QGridLayout;
  grid->addWidget(protocolLabel_, 0, 0);
  grid->addWidget(protocol_, 0, 1);
  grid->addWidget(baudLabel_, 1, 0);
  grid->addWidget(baud_, 1, 1);
  grid->addWidget(new QLabel(Tx("Portnummer:", "Port-nr.:"), this), 2, 0);
  grid->addWidget(socket_, 2, 1);
  grid->addWidget(parityGroup, 3, 0);
  grid->addWidget(bitsGroup, 3, 1);
  grid->addWidget(text_, 4, 0, 1, 2);

  ok_ = new QPushButton("&OK", this);
  ok_->setObjectName("id1");
  ok_->setDefault(true);
  auto* cancel = new QPushButton(Tx("Ab&bruch", "&Cancel"), this);
  cancel->setObjectName("id2");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok_);
  buttons->addWidget(NewHelpButton(this, kHelpPorts));
  buttons->addWidget(cancel);
  auto* outer = new QVBoxLayout(this);
  outer->addWidget(tabs_);
  outer->addLayout(grid);
  outer->addLayout(buttons);

  // Fills all 20 slots with default names, such as "Schn 01" for i = 0. Existing ports then
  // overwrite theirs.
  for (int i = 0; i < 20; ++i) {
    char name[24];  // room for any int, though i < 20
    std::snprintf(name, sizeof name, "Schn %02d", i + 1);
    names_[i] = name;
  }
  // The tab count is capped at ModelPorts, so a larger port_count never indexes past the ports
  // array.
  const int ports = copy_->port_count < ModelPorts ? copy_->port_count : ModelPorts;
  for (int i = 0; i < ports; ++i) {
    const std::string& n = copy_->ports[i].name;
    names_[i] = n.size() < 4 ? QString::fromStdString(n) : QString("???");
    tabs_->addTab(names_[i]);
  }

  // Without ports no tab exists and the widgets stay empty. accept checks port_count before
  // storing for the same reason.
  if (ports > 0) {
    LoadPort(0);
    ShowPort(0);
  }
  // Connected only after the tabs exist and port 0 is loaded, so adding the first tab does not run
  // OnTabChanged.
  connect(tabs_, &QTabBar::currentChanged, this, &CParameterSchnittstellen::OnTabChanged);
  connect(protocol_, &QComboBox::currentIndexChanged, this, [this] { ProtocolRule(); });
  connect(ok_, &QPushButton::clicked, this, &CParameterSchnittstellen::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

CParameterSchnittstellen::~CParameterSchnittstellen() = default;

void CParameterSchnittstellen::LoadPort(int port) {
  const PortRecord& r = copy_->ports[port];
  // ProtocolRule is bound to the combo's index change, so signals are blocked while the list is
  // rebuilt. ShowPort runs the rule afterwards.
  QSignalBlocker block(protocol_);
  protocol_->clear();
  std::vector<int> words;
  // The protocol keywords offered depend on the port's name. For example, "dac" offers words 0 and
  // 10 of keyword list 4.
  if (r.name == "t0") {
    words = {1, 3};
  } else if (r.name == "n0") {
    words = Session().LinkKind() == 2 ? std::vector<int>{0, 1, 9, 3} : std::vector<int>{1};
  } else if (r.name == "lp") {
    words = {0, 1, 3, 7, 8, 9};
  } else if (r.name == "dac") {
    words = {0, 10};
  } else if (r.name == "bin") {
    words = {0, 11};
  } else {
    words = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14};
  }
  for (int w : words) protocol_->addItem(KeywordQ(w, 4));
  // The list is sorted before the stored protocol is looked up by text. A protocol that is not
  // offered gives index -1 and an empty box.
  protocol_->model()->sort(0);  // a sorted drop-down list
  protocol_->setCurrentIndex(protocol_->findText(QString::fromStdString(r.protocol)));
  socket_->setText(QString::fromStdString(r.socket_number));

  baud_->clear();
  if (r.name == "t0") {
    baud_->addItem("9600");
  } else {
    for (const char* b : {"50", "110", "300", "600", "1200", "2400", "4800", "9600", "19200", "38400"}) baud_->addItem(b);
  }
  // A stored rate that is not in the list likewise gives an empty box. StorePort then keeps the
  // record's rate unless the box is in use.
  baud_->setCurrentIndex(baud_->findText(QString::fromStdString(r.baud)));

  // Word length 7 selects radio 0 and 8 selects radio 1. Any other value leaves neither checked.
  SetChoice(bits_, r.bits == 7 ? 0 : r.bits == 8 ? 1 : -1);
  int parity = -1;
  // The keyword position w is used as the radio choice, so the parity keyword at position w of
  // list 7 checks radio w.
  for (int w = 0; w < 3; ++w) {
    if (r.parity == KeywordText(static_cast<uint32_t>(w), 7)) parity = w;
  }
  SetChoice(parity_, parity);

  const int g = copy_->device_generation;
  text_->clear();
  // Generations 7 and 8 show a text for ports 0 to 6. For example, port 2 shows Str(102).
  if ((g == 7 || g == 8) && port <= 6) text_->setText(Str(100 + port));
}

void CParameterSchnittstellen::ShowPort(int port) {
  const PortRecord& r = copy_->ports[port];
  const int g = copy_->device_generation;
  const bool network_device = g == 7 || g == 8;
  // OK is usable only while the session is online, and the property marks the dialog's OK as
  // needing a connection.
  ok_->setEnabled(!Session().Offline());
  setProperty(kOkNeedsConnection, true);
  protocol_->setEnabled(!network_device);
  protocol_->show();
  protocolLabel_->show();
  text_->setVisible(network_device);
  // On generation 8 the socket number is editable, and the protocol is shown only for ports 0 to 2
  // and is never editable.
  if (g == 8) {
    socket_->setEnabled(true);
    protocolLabel_->setVisible(port <= 2);
    protocol_->setVisible(port <= 2);
    protocol_->setEnabled(false);
  } else {
    socket_->setEnabled(false);
  }
  // Ports whose name starts with 't' count as serial and get baud rate, word length and parity.
  const bool serial = !r.name.empty() && r.name[0] == 't';
  if (serial) {
    // The rate box appears only when the stored rate starts with a digit.
    const bool baud = !r.baud.empty() && std::isdigit(static_cast<unsigned char>(r.baud[0]));
    baud_->setVisible(baud);
    baudLabel_->setVisible(baud);
    baud_->setEnabled(baud);
    bitsBox_->show();
    parityBox_->show();
    bitsBox_->setEnabled(true);
    parityBox_->setEnabled(true);
    for (QAbstractButton* b : bits_->buttons() + parity_->buttons()) b->setEnabled(true);
  } else {
    for (QWidget* w : {static_cast<QWidget*>(baud_), static_cast<QWidget*>(baudLabel_), bitsBox_, parityBox_}) {
      w->hide();
      w->setEnabled(false);
    }
  }
  ProtocolRule();

  const int link = Session().LinkKind();
  // t0 is locked unless the link kind is 1, and n0 unless it is 2. On a locked serial port, 7 bit,
  // even and odd are always disabled. 8 bit and none stay enabled only while unchecked, so the
  // only change left is toward 8 bits and no parity. This runs after ProtocolRule so that the lock
  // wins.
  const bool locked = (r.name == "t0" && link != 1) || (r.name == "n0" && link != 2);
  if (locked) {
    if (protocol_->currentIndex() >= 0) protocol_->setEnabled(false);
    if (serial) {
      if (baud_->currentIndex() >= 0) baud_->setEnabled(false);
      if (bits_->button(1)->isChecked()) bits_->button(1)->setEnabled(false);
      if (parity_->button(0)->isChecked()) parity_->button(0)->setEnabled(false);
      bits_->button(0)->setEnabled(false);
      parity_->button(1)->setEnabled(false);
      parity_->button(2)->setEnabled(false);
    }
  }
}

// With keyword 0 as protocol, the rate, word length and parity are disabled. Otherwise only the
// ones not hidden are re-enabled, so ShowPort's hiding is kept.
void CParameterSchnittstellen::ProtocolRule() {
  const bool none = protocol_->currentText() == KeywordQ(0, 4);
  for (QWidget* w : {static_cast<QWidget*>(baud_), bitsBox_, parityBox_}) {
    if (none) {
      w->setEnabled(false);
    } else if (!w->isHidden()) {
      w->setEnabled(true);
    }
  }
}

// Protocol and socket number are written before any check. A refused check returns false with
// those two fields already updated in the copy.
bool CParameterSchnittstellen::StorePort(int port) {
  PortRecord& r = copy_->ports[port];
  r.protocol = protocol_->currentText().toStdString();
  r.socket_number = socket_->text().toStdString();
  const QString baud = baud_->currentText();
  // A rate box that is shown and enabled but empty is refused with Str(9). Empty word length and
  // parity are refused the same way with Str(10) and Str(11).
  if (ShownAndEnabled(baud_) && baud.isEmpty()) {
    Ask(Str(9), kBoxOk);
    return false;
  }
  // A box that is not in use keeps the record's rate (its list need not hold it).
  if (!baud.isEmpty() || ShownAndEnabled(baud_)) r.baud = baud.toStdString();
  const int bits = Choice(bits_);
  if (bits < 0 && ShownAndEnabled(bitsBox_)) {
    Ask(Str(10), kBoxOk);
    return false;
  }
  const int parity = Choice(parity_);
  if (parity < 0 && ShownAndEnabled(parityBox_)) {
    Ask(Str(11), kBoxOk);
    return false;
  }
  // Word length and parity belong to serial ports; the others keep what the listing said,
  // so that applying does not send a change nobody made.
  if (!r.name.empty() && r.name[0] == 't') {
    // Radio 0 stores 7 bits, radio 1 stores 8, and no choice stores 0. No parity choice stores an
    // empty parity.
    r.bits = bits == 0 ? 7 : bits == 1 ? 8 : 0;
    r.parity = parity >= 0 ? KeywordText(static_cast<uint32_t>(parity), 7) : "";
  }
  return true;
}

// Signals are blocked so that moving the bar back does not re-enter OnTabChanged.
void CParameterSchnittstellen::SelectTab(int index) {
  QSignalBlocker block(tabs_);
  tabs_->setCurrentIndex(index);
}

void CParameterSchnittstellen::OnTabChanged(int index) {
  // A repeated index or a cleared bar (-1) is ignored.
  if (index == tab_ || index < 0) return;
  // The port being left must store and validate before the new tab loads. Otherwise the bar
  // returns to it and its edits stay on screen.
  if (!StorePort(tab_) || !copy_->Validate(kPortsCategory, tab_)) {
    SelectTab(tab_);
    return;
  }
  tab_ = index;
  LoadPort(tab_);
  ShowPort(tab_);
}

void CParameterSchnittstellen::accept() {
  // The current tab is stored both before and after the connection check, and either store can
  // refuse and keep the dialog open.
  if (copy_->port_count > 0 && !StorePort(tab_)) return;
  if (!Session().CheckConnection()) return;
  if (copy_->port_count > 0 && !StorePort(tab_)) return;
  // Validation is called with -1 here, where a tab change passes the tab's index.
  if (!copy_->Validate(kPortsCategory, -1)) return;
  if (!ServiceModeForApply(*copy_)) return;
  {
    WaitCursor wait;
    // The copy is applied under a wait cursor, and the dialog closes only after the apply.
    if (CModVer* in_force = ModelInForce()) in_force->Apply(*copy_);
  }
  QDialog::accept();
}

}  // namespace pultara::gui
