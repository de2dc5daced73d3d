// Calorel: the heater control of the RASS antenna.
#include <QApplication>

#include "tools/Calorel/CalorelMain.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  THeaterControl form;
  form.show();
  return app.exec();
}
