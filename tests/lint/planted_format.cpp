// A planted format finding for the lint gate's own test: the gate must fail on this file.
int   badlyFormatted( int a,int b ){return a+b;}
