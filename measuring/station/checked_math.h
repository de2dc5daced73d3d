// Checked math of the measuring service: a failing call gives MISSING_VALUE (-1e37) and,
// for a domain error, a singularity or an overflow, the level-5 message "%s in function %s".
#pragma once
struct MathErrorRecord {
  int type;           // 0 unknown, 1 domain, 2 singularity, 3 overflow, 4 underflow, 5.. loss
  const char* name;   // function name
  double arg1;
  double arg2;
  double retval;
};
// Sets record->retval to MISSING_VALUE, reports types 0..3; returns 1 (handled).
int MathErrorHook(MathErrorRecord* record);
double MathSqrt(double x);
double MathLog(double x);
double MathLog10(double x);
double MathExp(double x);
double MathPow(double x, double y);
double MathAsin(double x);
double MathAcos(double x);
double MathAtan2(double y, double x);

