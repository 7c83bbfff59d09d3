/*
 * Sets or clears one environment variable for the length of a scope and puts back what was there,
 * so a test that depends on the environment leaves none of it behind for the next.
 */
#ifndef CORV_TEST_ENVVAR_H
#define CORV_TEST_ENVVAR_H

#include <cstdlib>
#include <string>

namespace corv_test {

class EnvVar {
public:
    /* A NULL value clears the variable for the scope. */
    EnvVar(const char *pName, const char *pValue) : m_name(pName) {
        const char *pOld = getenv(pName);
        m_had = pOld != NULL;
        if (m_had) m_old = pOld;
        if (pValue)
            setenv(pName, pValue, 1);
        else
            unsetenv(pName);
    }
    ~EnvVar() {
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    EnvVar(const EnvVar &) = delete;
    EnvVar &operator=(const EnvVar &) = delete;

private:
    std::string m_name, m_old;
    bool m_had = false;
};

} // namespace corv_test

#endif
