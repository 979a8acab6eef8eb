<?xml version="1.0" encoding="UTF-8"?>
<!-- What users may do, and their default options. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>
  <xsl:include href="common/settings.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">[$User rights and options$]</xsl:with-param>
      <xsl:with-param name="scripts">settings.js</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <xsl:call-template name="qm-settings-page"/>
    <xsl:if test="SystemLanguage">
      <dl class="qm-facts">
        <dt>[$Language of the system$]</dt>
        <dd id="qm-system-language">
          <xsl:variable name="code" select="string(SystemLanguage)"/>
          <xsl:choose>
            <xsl:when test="Language[Code = $code]"><xsl:value-of select="Language[Code = $code]/Name"/></xsl:when>
            <xsl:otherwise><xsl:value-of select="$code"/></xsl:otherwise>
          </xsl:choose>
        </dd>
      </dl>
    </xsl:if>
  </xsl:template>
</xsl:stylesheet>
