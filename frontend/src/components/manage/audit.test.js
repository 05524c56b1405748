import { describe, expect, it } from 'vitest'
import { filterRecords, sourceText, subjectText, useAuditTrail } from './audit.js'
import { fakeHttp, networkError, statusError } from '../../../tests/unit/fake_http.js'

const records = [
  { id: 3, category: 'access', result: 'failure', type: 'login' },
  { id: 2, category: 'config', result: 'success', type: 'view_deleted' },
  { id: 1, category: 'access', result: 'success', type: 'login' },
]

describe('audit records', () => {
  it.each([
    [{}, [3, 2, 1]],
    [{ category: 'access' }, [3, 1]],
    [{ result: 'success' }, [2, 1]],
    [{ category: 'access', result: 'failure' }, [3]],
    [{ category: undefined, result: undefined }, [3, 2, 1]],
    [{ category: 'device' }, []],
  ])('filters %j', (filters, ids) => {
    expect(filterRecords(records, filters).map((record) => record.id)).toEqual(ids)
  })

  it('writes the source and the subject on one line each', () => {
    expect(sourceText({ address: '127.0.0.1:5000' })).toBe('127.0.0.1:5000')
    expect(sourceText({ address: '127.0.0.1:5000', origin: 'lumivar://lumivar' })).toBe(
      '127.0.0.1:5000 (lumivar://lumivar)',
    )
    expect(subjectText({ device: 'D1', level: 5, bound_devices: ['a', 'b'] })).toBe(
      'device: D1; level: 5; bound_devices: ["a","b"]',
    )
    expect(subjectText(undefined)).toBe('')
  })

  it('keeps the records of a good fetch and shows a refusal instead of them', async () => {
    const http = fakeHttp({ 'GET /api/v1/audit': { success: true, message: '', data: { records, next_id: 4 } } })
    const trail = useAuditTrail({ http })
    await trail.refresh()
    expect(http.calls[0].payload).toEqual({ limit: 500 })
    expect(trail.records.value).toHaveLength(3)
    expect(trail.error.value).toBe('')
    trail.category.value = 'config'
    expect(trail.shown.value.map((record) => record.id)).toEqual([2])

    http.routes['GET /api/v1/audit'] = () => {
      throw statusError(403, { success: false, message: '仅允许在本机或本程序的窗口中查看审计日志' })
    }
    await trail.refresh()
    expect(trail.error.value).toBe('仅允许在本机或本程序的窗口中查看审计日志')
    expect(trail.loading.value).toBe(false)

    http.routes['GET /api/v1/audit'] = () => {
      throw networkError()
    }
    await trail.refresh()
    expect(trail.error.value).toBe('无法读取审计日志')
  })
})
