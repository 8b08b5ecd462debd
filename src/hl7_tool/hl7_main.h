// The taskfind-hl7 program: HL7 v2 orders over MLLP into worklist entries.
#pragma once

int hl7Main(int argc, char** argv);
