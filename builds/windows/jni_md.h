/* The JNI types and linkage of a Windows JDK, for the Windows build's jni.h, which is the
   host JDK's (it is the same on every platform but for these). */
#ifndef _JAVASOFT_JNI_MD_H_
#define _JAVASOFT_JNI_MD_H_

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint; /* 32 bits in Windows' LLP64 */
typedef __int64 jlong;
typedef signed char jbyte;

#endif
