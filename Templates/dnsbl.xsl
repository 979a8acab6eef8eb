<?xml version="1.0" encoding="UTF-8"?>
<!-- DNS blocklists asked about a client's address: the domain's settings, and the host list shared by all domains. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/settings.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$DNS block lists$]</xsl:with-param>
      <xsl:with-param name="scripts">settings.js spam_pages.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:choose>
      <xsl:when test="/root/Document/URLPARAMETERS/LIST">
        <xsl:call-template name="qm-host-list"/>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="qm-settings-page"/>
        <xsl:if test="/root/Access/IsGlobalAdmin = '1'">
          <p><a id="qm-host-list-link" href="Quillmere.dll?view=dnsbl&amp;List=1">[$Block list hosts$]</a></p>
        </xsl:if>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="qm-host-list">
    <h2>[$Block list hosts$]</h2>
    <table class="qm-table" id="qm-hosts">
      <thead><tr><th>[$Host$]</th><th>[$Enabled$]</th><th>[$Actions$]</th></tr></thead>
      <tbody>
        <xsl:for-each select="/root/DNSBlocklist">
          <tr>
            <td><a href="Quillmere.dll?view=dnsbl_host&amp;id={@id}"><xsl:value-of select="Host"/></a></td>
            <td><xsl:value-of select="@isenabled"/></td>
            <td>
              <a class="qm-button">
                <xsl:attribute name="href">
                  <xsl:call-template name="qm-action-href">
                    <xsl:with-param name="href" select="concat('Quillmere.dll?view=dnsbl&amp;List=1&amp;Action=Delete&amp;Selected=', @id)"/>
                  </xsl:call-template>
                </xsl:attribute>
                <xsl:text>[$Delete$]</xsl:text>
              </a>
            </td>
          </tr>
        </xsl:for-each>
      </tbody>
    </table>
    <p><a class="qm-button" id="qm-new-host" href="Quillmere.dll?view=dnsbl_host">[$New block list host$]</a></p>
  </xsl:template>
</xsl:stylesheet>
