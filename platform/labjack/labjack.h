// The LabJack U12 functions under the driver's names and with its contract: id -1 selects
// the first device found and is set to the device's id when one answers; demo 0.
// ZARIX_LABJACK=sim gives the simulator's device, anything else "no device".
#pragma once

long EAnalogIn(long* idnum, long demo, long channel, long gain, long* overVoltage, float* voltage);
long EDigitalIn(long* idnum, long demo, long channel, long readD, long* state);
long EDigitalOut(long* idnum, long demo, long channel, long writeD, long state);
long DigitalIO(long* idnum, long demo, long* trisD, long trisIO, long* stateD, long* stateIO,
               long updateDigital, long* outputD);
long ECount(long* idnum, long demo, long resetCounter, double* count, double* ms);
float GetDriverVersion();
// Writes the error text into errorString, which holds at least 50 characters.
void GetErrorString(long errorcode, char* errorString);
