// The management page's audit section: the newest records of the local server's audit trail,
// filtered by category and result in the page, fetched again only when asked.
import { computed, ref } from 'vue'
import { createEndpoints } from '../../api/endpoints.js'

/** Records fetched at once. */
export const AUDIT_LIMIT = 500

export const CATEGORY_LABELS = {
  access: '访问控制',
  config: '配置变更',
  request: '请求拒绝',
  device: '设备',
  audit: '审计日志',
}

export const RESULT_LABELS = { success: '成功', failure: '失败' }

/** The record's source as one line: address, then the Origin in brackets when sent. */
export function sourceText(source) {
  if (!source) {
    return ''
  }
  return source.origin ? `${source.address} (${source.origin})` : (source.address ?? '')
}

/** The subject's members as "name: value" pairs joined by "; ", values in JSON for lists. */
export function subjectText(subject) {
  if (!subject || typeof subject !== 'object') {
    return ''
  }
  return Object.entries(subject)
    .map(([name, value]) => `${name}: ${typeof value === 'string' ? value : JSON.stringify(value)}`)
    .join('; ')
}

/** The records that pass the filters; an empty filter passes every record. */
export function filterRecords(records, { category = '', result = '' } = {}) {
  return records.filter(
    (record) => (category === '' || record.category === category) && (result === '' || record.result === result),
  )
}

export function useAuditTrail({ http }) {
  const api = createEndpoints(http)
  const records = ref([])
  const category = ref('')
  const result = ref('')
  const loading = ref(false)
  // The server's refusal or the failure of the last fetch; empty after a good one.
  const error = ref('')

  const shown = computed(() => filterRecords(records.value, { category: category.value, result: result.value }))

  async function refresh() {
    loading.value = true
    try {
      let reply
      try {
        reply = await api.auditRecords({ limit: AUDIT_LIMIT })
      } catch (failure) {
        reply = failure?.response?.data
        if (reply === undefined) {
          error.value = '无法读取审计日志'
          return
        }
      }
      if (reply?.success === true && Array.isArray(reply.data?.records)) {
        records.value = reply.data.records
        error.value = ''
      } else {
        error.value = reply?.message || '无法读取审计日志'
      }
    } finally {
      loading.value = false
    }
  }

  return { records, category, result, loading, error, shown, refresh }
}
