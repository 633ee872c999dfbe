/*
 * Stand-in for the platform logger. CheckLogLevel returns 1 when messages of `level` are enabled
 * for the module, else 0. The enabled threshold comes from QUORIX_GLOBAL_LOG_LEVEL
 * (0 debug, 1 info, 2 warning, 3 error, 4 off; unset or unreadable: 3).
 */
#ifndef QEL_PLATFORM_LOGGER_H_
#define QEL_PLATFORM_LOGGER_H_

#ifdef __cplusplus
extern "C" {
#endif

int CheckLogLevel(int moduleId, int level);

#ifdef __cplusplus
}
#endif

#endif /* QEL_PLATFORM_LOGGER_H_ */
